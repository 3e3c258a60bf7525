// The layout checks of what a bridge sends, and the KERN record the emulator sends, byte for byte.
#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "common/wire/audio_datagram.h"
#include "common/wire/audio_packetizer.h"
#include "common/wire/node_status_datagram.h"
#include "tools/kel-mixer-emu/bridge_layout_check.h"
#include "tools/kel-mixer-emu/channel_name_datagram.h"

namespace kel::mixeremu {
namespace {
namespace kd = kel::driver;

using Bytes = std::vector<uint8_t>;

// Builds a status that passes every check, with or without a node uid; the tests below break
// copies of it. The local clients array only has to live until build_node_status has run, since
// the result is returned as bytes.
Bytes bridge_status(bool with_uid) {
  static const uint8_t hot[256] = {1, 1, 1};
  const kd::NodeStatusClientEntry clients[] = {{"Logic Pro", 812}};
  kd::NodeStatusContent c;
  c.node_name = "studio-mac";
  c.clients = clients;
  c.client_count = 1;
  c.hot_channels = hot;
  c.channel_count = 80;
  c.window_first = 0;
  c.window_last = 7;
  c.receive_port = 6131;
  c.rx_target_ms = 1;
  c.build = "2026-12-16 build 1234567890";
  if (with_uid) c.node_uid = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
  c.uid_source = with_uid ? 1 : 0;
  const auto bytes = kd::node_status_bytes(kd::build_node_status(c));
  return Bytes(bytes.begin(), bytes.end());
}

// Both helpers write in host byte order and do not check bounds, so the field must lie inside the
// buffer.
void put16(Bytes& b, size_t at, uint16_t v) { std::memcpy(b.data() + at, &v, 2); }
void put32(Bytes& b, size_t at, uint32_t v) { std::memcpy(b.data() + at, &v, 4); }

TEST(MixerEmuLayoutTest, BridgeStatusOfEitherVersionPasses) {
  for (bool uid : {false, true}) {
    const Bytes s = bridge_status(uid);
    EXPECT_EQ(check_bridge_status(s.data(), s.size()), "") << "uid " << uid;
  }
}

// change edits the datagram in place and may resize it; rule is the exact text the checker must
// return.
struct StatusBreak {
  const char* what;
  std::function<void(Bytes&)> change;
  const char* rule;
};

TEST(MixerEmuLayoutTest, EachBrokenStatusRuleIsNamed) {
  // Offsets follow the wire layout. Client entries start at 44 and take 52 bytes each, so with one
  // client byte 96 lies in an unused entry and must stay zero. The window case sets first to 9
  // while last is 7, and the count case puts 64 against the 80 given elsewhere.
  const StatusBreak cases[] = {
      {"one byte short", [](Bytes& b) { b.pop_back(); }, "status_length"},
      {"one byte long", [](Bytes& b) { b.push_back(0); }, "status_length"},
      {"magic", [](Bytes& b) { b[0] = 'X'; }, "status_magic"},
      {"version 9", [](Bytes& b) { put32(b, 4, 9); }, "status_version"},
      {"flag 0x04", [](Bytes& b) { b[8] |= 0x04; }, "status_flags"},
      {"five clients", [](Bytes& b) { b[9] = 5; }, "status_clients"},
      {"entry after the count", [](Bytes& b) { b[44 + 52] = 'x'; }, "status_clients"},
      {"name without NUL", [](Bytes& b) { std::memset(b.data() + 12, 'n', 32); }, "status_name"},
      {"channel counts differ", [](Bytes& b) { put32(b, 320, 64); }, "status_channel_count"},
      {"byte 325", [](Bytes& b) { b[325] = 0; }, "status_fixed"},
      {"mtu 1400 at 326", [](Bytes& b) { put16(b, 326, 1400); }, "status_fixed"},
      {"byte 372", [](Bytes& b) { b[372] = 1; }, "status_fixed"},
      {"0xFFFF at 416", [](Bytes& b) { put16(b, 416, 0); }, "status_fixed"},
      {"byte 469", [](Bytes& b) { b[469] = 0; }, "status_fixed"},
      {"byte 529", [](Bytes& b) { b[529] = 2; }, "status_fixed"},
      {"reserved bitmap", [](Bytes& b) { b[260] = 1; }, "status_reserved_bitmap"},
      {"window first after last", [](Bytes& b) { put16(b, 328, 9); }, "status_window"},
      {"build without NUL", [](Bytes& b) { b[397] = 'x'; }, "status_build"},
      {"version 7 with a uid byte", [](Bytes& b) { b[400] = 1; }, "status_uid"},
      {"byte 418", [](Bytes& b) { b[418] = 1; }, "status_unlisted"},
      {"byte 1015", [](Bytes& b) { b[1015] = 1; }, "status_unlisted"},
  };
  for (const StatusBreak& c : cases) {
    // A fresh copy for each case, so that no earlier damage can be what the checker reports.
    Bytes s = bridge_status(false);
    c.change(s);
    EXPECT_EQ(check_bridge_status(s.data(), s.size()), c.rule) << c.what;
  }
  // The uid rule for a status that carries one: the 16 uid bytes at 398 to 413 may not all be
  // 0xFF, and byte 415 must be zero.
  Bytes v8 = bridge_status(true);
  v8[415] = 1;
  EXPECT_EQ(check_bridge_status(v8.data(), v8.size()), "status_uid");
  Bytes all_ff = bridge_status(true);
  std::memset(all_ff.data() + 398, 0xFF, 16);
  EXPECT_EQ(check_bridge_status(all_ff.data(), all_ff.size()), "status_uid");
}

// The datagrams of one bridge block: 80 channels x 64 frames, MTU 1500 (slices of 4 channels).
std::vector<Bytes> bridge_block(uint64_t timestamp) {
  // Every sample differs from its neighbours.
  std::vector<float> samples(80 * 64);
  for (size_t i = 0; i < samples.size(); ++i) samples[i] = float(i) * 1e-4f;
  kd::AudioBlockSource src;
  src.samples = samples.data();
  src.total_channels = 80;
  src.frames = 64;
  src.mtu = 1500;
  src.sequence = 41;
  src.sample_rate = 48000;
  src.timestamp_ns = timestamp;
  // Flag and time must agree, because the checker refuses either one without the other under
  // audio_flags.
  src.extra_flags = timestamp ? kd::FLAG_TIMESTAMP_VALID : 0;
  std::vector<Bytes> out;
  uint8_t buffer[kd::kDatagramBufferSize];
  // The slices are copied out, since buffer is local and gone when the function returns.
  kd::packetize_audio(src, buffer, sizeof buffer,
                      [&](const uint8_t* d, size_t n, uint16_t, uint16_t) { out.emplace_back(d, d + n); });
  return out;
}

TEST(MixerEmuLayoutTest, BridgeAudioSlicesPassAndAreViewed) {
  // Runs once without and once with a timestamp, as both forms are valid from a bridge.
  for (uint64_t ts : {uint64_t{0}, uint64_t{123456789}}) {
    const std::vector<Bytes> block = bridge_block(ts);
    // 80 channels in slices of 4.
    ASSERT_EQ(block.size(), 20u);
    for (const Bytes& d : block) {
      kd::AudioDatagram a{};
      ASSERT_EQ(check_bridge_audio(d.data(), d.size(), &a), "");
      EXPECT_EQ(a.header.sequence, 41u);
      EXPECT_EQ(a.total_channels, 80);
      EXPECT_EQ(a.sample_count, 4u * 64u);
    }
  }
}

struct AudioBreak {
  const char* what;
  std::function<void(Bytes&)> change;
  const char* rule;
};

TEST(MixerEmuLayoutTest, EachBrokenAudioRuleIsNamed) {
  // Some changes break several rules at once, so the expected name also fixes the order of the
  // checks: zero frames no longer fit the length either, yet audio_empty must be reported. The
  // header is 32 bytes, so cutting at 31 is just too short. First channel 6 is off the grid
  // because slices of 4 start at multiples of 4.
  const AudioBreak cases[] = {
      {"header cut", [](Bytes& b) { b.erase(b.begin() + 31, b.end()); }, "audio_short"},
      {"KER1 from a bridge", [](Bytes& b) { put32(b, 0, kd::kAudioMagicKer1); }, "audio_magic"},
      {"version 1", [](Bytes& b) { b[20] = 1; }, "audio_version"},
      {"no frames", [](Bytes& b) { put16(b, 24, 0); }, "audio_empty"},
      {"a byte after the samples", [](Bytes& b) { b.push_back(0); }, "audio_length"},
      {"a sample missing", [](Bytes& b) { b.erase(b.end() - 4, b.end()); }, "audio_length"},
      {"total below the slice", [](Bytes& b) { put16(b, 28, 2); }, "audio_slice"},
      {"frame-major", [](Bytes& b) { b[21] |= kd::FLAG_FRAME_MAJOR; }, "audio_flags"},
      {"timestamp flag without time", [](Bytes& b) { b[21] |= kd::FLAG_TIMESTAMP_VALID; }, "audio_flags"},
      {"time without the flag", [](Bytes& b) { b[8] = 1; }, "audio_flags"},
      {"rate 0", [](Bytes& b) { put32(b, 16, 0); }, "audio_rate"},
      {"slice off the grid", [](Bytes& b) { put16(b, 26, 6); }, "audio_slicing"},
      {"mtu too small", [](Bytes& b) { put16(b, 30, 100); }, "audio_slicing"},
      {"short slice not last", [](Bytes& b) {
         // Two channels instead of four, with the samples trimmed to match; otherwise audio_length
         // would be reported before the slicing rule is reached.
         put16(b, 22, 2);
         b.erase(b.begin() + kd::audio_datagram_length(2, 64), b.end());
       }, "audio_slicing"},
  };
  for (const AudioBreak& c : cases) {
    // The fourth of twenty slices. The last case needs one from inside the block, because only the
    // final slice may be short.
    Bytes d = bridge_block(0)[3];
    c.change(d);
    kd::AudioDatagram a{};
    EXPECT_EQ(check_bridge_audio(d.data(), d.size(), &a), c.rule) << c.what;
  }
}

TEST(MixerEmuLayoutTest, ChannelNameRecordIsLaidOutByteForByte) {
  // 259 is 0x0103, stored low byte first as 03 01. The flag true becomes the 1 at offset 6, and
  // the unused rest of the name field stays zero.
  const ChannelNameDatagram d = encode_channel_name(259, true, "Vox");
  std::array<uint8_t, 56> want{};
  const uint8_t head[] = {'K', 'E', 'R', 'N', 0x03, 0x01, 0x01, 0x00, 'V', 'o', 'x'};
  std::memcpy(want.data(), head, sizeof head);
  EXPECT_EQ(d, want);

  // Sixty characters are cut to the 48 the field holds, so a reader cannot rely on a terminating
  // NUL.
  const ChannelNameDatagram out = encode_channel_name(2, false, std::string(60, 'a'));
  EXPECT_EQ(out[6], 0);
  for (size_t i = 8; i < 56; ++i) EXPECT_EQ(out[i], 'a') << i;  // 48 bytes, no NUL
}

}  // namespace
}  // namespace kel::mixeremu
