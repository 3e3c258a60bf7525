#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "common/config/driver_config.h"
#include "tests/driver/bridge/bridge_test_rig.h"
#include "tests/support/alloc_counter.h"
#include "tests/support/captured_log.h"

namespace kel::driver {
namespace {

using test::BridgeRig;

// A rising ramp, so that a sample put in the wrong channel or frame shows up when the whole output
// is compared. With 5120 samples from 0.1 the last one is about 0.612, well inside the +-4.0 limit
// on played samples.
std::vector<float> values(size_t n, float start) {
  std::vector<float> v(n);
  for (size_t i = 0; i < n; ++i) v[i] = start + float(i) * 1e-4f;
  return v;
}

// A block of total channels x frames cut into version-2 channel-major slices of width channels.
std::vector<std::vector<uint8_t>> slices(uint32_t sequence, uint16_t total, uint16_t width, uint16_t frames,
                                         const std::vector<float>& interleaved) {
  std::vector<std::vector<uint8_t>> out;
  // The width must not be zero, or first would never advance. 80 channels at width 4 give 20
  // slices, with first running 0, 4, ... 76.
  for (uint16_t first = 0; first < total; first = uint16_t(first + width)) {
    // The last slice is narrower when width does not divide total: 10 channels at width 4 give 4,
    // 4 and 2.
    const uint16_t count = uint16_t(std::min<int>(width, total - first));
    std::vector<float> payload(size_t(count) * frames);
    // Turns frame-major input into channel-major payload. With 80 channels, 64 frames and first =
    // 4, channel c = 1 at frame f = 2 is read from 2 * 80 + 4 + 1 = 165 and stored at 1 * 64 + 2 =
    // 66.
    for (uint16_t c = 0; c < count; ++c)
      for (uint16_t f = 0; f < frames; ++f) payload[size_t(c) * frames + f] = interleaved[size_t(f) * total + first + c];
    out.push_back(test::audio_datagram(sequence, count, frames, payload, 2, first, total));
  }
  return out;
}

TEST(BridgeReceive, CompleteSlicedBlockIsPlayedAndAnIncompleteOneIsNot) {
  BridgeRig rig;
  ASSERT_TRUE(rig.bridge->start(BridgeRig::config(80)));  // slice width 4, 64 frames
  const std::vector<float> block = values(80 * 64, 0.1f);
  for (const auto& d : slices(100, 80, 4, 64, block)) rig.from_server(d);
  EXPECT_EQ(rig.bridge->counters().rx_written_samples, 5120u);
  auto lossy = slices(101, 80, 4, 64, block);
  // Any one missing slice makes the block incomplete; 19 of its 20 remain.
  lossy.erase(lossy.begin() + 7);
  for (const auto& d : lossy) rig.from_server(d);
  // The first slice of block 102 is what ends block 101, since a new sequence closes the block
  // still being gathered.
  for (const auto& d : slices(102, 80, 4, 64, block)) rig.from_server(d);
  const BridgeCounters k = rig.bridge->counters();
  EXPECT_EQ(k.rx_written_samples, 2u * 5120);  // block 101 was flushed incomplete and dropped
  EXPECT_EQ(k.partial_blocks, 0u);              // 19 datagrams >= ceil(80 / 8)
  // Three sequences arrived but the count is 2: it goes up when the stream steps on to a new
  // sequence, so the newest block is not in it yet.
  EXPECT_EQ(k.blocks_seen, 2u);
  // 20 + 19 + 20: datagrams of the dropped block still count as received.
  EXPECT_EQ(k.rx_packets, 59u);
  std::vector<float> out(80 * 64);
  ASSERT_TRUE(rig.bridge->pull_audio(out.data(), 64, 80));
  EXPECT_EQ(out, block);
}

// One step from sequence 100 to next, with the counters expected afterwards. A forward step that
// is accepted as loss misses next - 100 - 1 blocks, so 105 misses the four blocks 101 to 104.
struct GapCase {
  uint32_t next;
  bool confirmed;  // next is a jump that the datagram just before it (next - 1) announced
  uint64_t missed;
  uint64_t resyncs;
};

class BridgeBlockAccounting : public ::testing::TestWithParam<GapCase> {};

TEST_P(BridgeBlockAccounting, SequenceStepsCountMissedBlocksOrResyncs) {
  BridgeRig rig;
  ASSERT_TRUE(rig.bridge->start(BridgeRig::config(2)));
  const std::vector<float> s = values(2 * 4, 0.1f);
  rig.from_server(test::audio_datagram(100, 2, 4, s));
  // A far jump needs two consecutive sequences before the bridge follows it. For 1099 the test
  // sends 1098 first, which is held to be a stray, and 1099 then confirms the jump.
  if (GetParam().confirmed) rig.from_server(test::audio_datagram(GetParam().next - 1, 2, 4, s));
  rig.from_server(test::audio_datagram(GetParam().next, 2, 4, s));
  EXPECT_EQ(rig.bridge->counters().missed_blocks, GetParam().missed);
  EXPECT_EQ(rig.bridge->counters().resyncs, GetParam().resyncs);
  // The count is 1 for a plain step, a gap and a resync alike, because the stream moved on from
  // block 100 once. The announcing datagram adds nothing here.
  EXPECT_EQ(rig.bridge->counters().blocks_seen, 1u);
  // The announcing datagram stays counted as a stray even though the next one proved it right.
  EXPECT_EQ(rig.bridge->counters().rx_stray_datagrams, GetParam().confirmed ? 1u : 0u);
}

// The rows sit on the edges. A step of 64 (to 164) is taken without confirmation. A confirmed step
// of 999 (to 1099) still counts 998 missed blocks, while 1000 (to 1100) is a resync with none
// missed. A step back to 50 is a resync at once, with no confirmation.
INSTANTIATE_TEST_SUITE_P(Table, BridgeBlockAccounting,
                         ::testing::Values(GapCase{101, false, 0, 0}, GapCase{105, false, 4, 0},
                                           GapCase{164, false, 63, 0}, GapCase{1099, true, 998, 0},
                                           GapCase{1100, true, 0, 1}, GapCase{1200, true, 0, 1},
                                           GapCase{50, false, 0, 1}));

// One audio datagram far ahead of the stream (a stray, not a jump the next one confirms) is ignored:
// the blocks after it play on in their places, with no silence, on the direct path and through the
// jitter buffer alike.
TEST(BridgeReceive, OneStrayDatagramFarAheadIsIgnoredAndPlayGoesOn) {
  for (const char* server : {"127.0.0.1", "10.0.0.4"}) {
    SCOPED_TRACE(server);
    BridgeRig rig;
    ASSERT_TRUE(rig.bridge->start(BridgeRig::config(2, server)));
    std::vector<float> expected;
    for (uint32_t sequence = 100; sequence < 110; ++sequence) {
      // The start value differs for each sequence (0.01 for 100, 0.02 for 101), so a block played
      // twice or in another's place would fail the comparison.
      const std::vector<float> block = values(2 * 64, 0.01f * float(sequence - 99));
      for (const auto& d : slices(sequence, 2, 2, 64, block)) rig.from_server(d);
      expected.insert(expected.end(), block.begin(), block.end());
      if (sequence == 104) {
        // Sequence 804 arrives between 104 and 105. Because 105 follows 104 and not 804, the jump
        // is never confirmed. The loud 0.9 samples would be plain to see if they were played.
        for (const auto& d : slices(sequence + 700, 2, 2, 64, values(2 * 64, 0.9f))) rig.from_server(d);
      }
    }
    std::vector<float> out(expected.size());
    // 640 frames are the ten blocks of 64, pulled in one go, so a gap of silence anywhere would
    // shift or replace samples.
    ASSERT_TRUE(rig.bridge->pull_audio(out.data(), 640, 2));
    EXPECT_EQ(out, expected);
    const BridgeCounters k = rig.bridge->counters();
    EXPECT_EQ(k.rx_stray_datagrams, 1u);
    EXPECT_EQ(k.missed_blocks, 0u);
    EXPECT_EQ(k.resyncs, 0u);
    // The stray is left out of rx_packets and appears in its own counter.
    EXPECT_EQ(k.rx_packets, 10u);
  }
}

TEST(BridgeReceive, FewDatagramsOfABlockCountAPartialBlock) {
  BridgeRig rig;
  ASSERT_TRUE(rig.bridge->start(BridgeRig::config(80)));
  const std::vector<float> block = values(80 * 64, 0.1f);
  const auto d = slices(5, 80, 4, 64, block);
  // The threshold is 10 datagrams, so 9 is the largest number that still makes the block partial.
  // The 19 datagrams of the lossy block in the first test were enough to avoid the count.
  for (int i = 0; i < 9; ++i) rig.from_server(d[size_t(i)]);  // 9 < ceil(80 / 8)
  // A single slice of block 6 is enough: its new sequence closes block 5, and that is when block 5
  // is judged.
  rig.from_server(slices(6, 80, 4, 64, block)[0]);
  EXPECT_EQ(rig.bridge->counters().partial_blocks, 1u);
}

TEST(BridgeReceive, Ker1AudioIsPlayedButNeverAClockPoint) {
  BridgeRig rig;
  ASSERT_TRUE(rig.bridge->start(BridgeRig::config(2)));
  // Differs from the next datagram in sequence and magic only. The same time value is passed in
  // both, so the missing rate update is down to the magic.
  rig.from_server(test::audio_datagram(1, 2, 4, values(8, 0.1f), 1, 0, 0, 123456789, kAudioMagicKer1));
  EXPECT_EQ(rig.bridge->counters().rx_written_samples, 8u);
  EXPECT_EQ(rig.bridge->rate_updates(), 0u);
  rig.from_server(test::audio_datagram(2, 2, 4, values(8, 0.1f), 1, 0, 0, 123456789));
  EXPECT_EQ(rig.bridge->rate_updates(), 1u);
  // Carries samples as well, so the unchanged 16 written samples (8 + 8) show that the flag
  // suppresses play while the time value still feeds the rate.
  rig.from_server(test::audio_datagram(3, 2, 4, values(8, 0.1f), 1, 0, 0, 223456789, kAudioMagicKel2,
                                       FLAG_TIMING_ONLY));
  EXPECT_EQ(rig.bridge->rate_updates(), 2u);
  EXPECT_EQ(rig.bridge->counters().rx_written_samples, 16u);  // timing only: nothing played
}

TEST(BridgeReceive, ShortOrUnknownDatagramsCountAsSilence) {
  BridgeRig rig;
  ASSERT_TRUE(rig.bridge->start(BridgeRig::config(2)));
  // 250 ms is past the 200 ms silence limit. If the junk counted as data, the state would be
  // receiving instead of stalled.
  rig.clock.advance_ns(250'000'000ull);
  std::vector<uint8_t> not_control(16, 0x41);
  rig.from_server(not_control);
  EXPECT_EQ(rig.bridge->rx_state(), NetworkBridge::kRxStalled);
  rig.from_server(std::vector<uint8_t>(20, 0));
  EXPECT_EQ(rig.bridge->counters().rx_packets, 0u);
}

// Follows the age of the last audio datagram: 150 ms is still receiving, 250 ms stalled, 550 ms
// interrupted, and about 15.55 s lets the bridge change to another peer. The receive pass updates
// the state, and the service pass then carries out the re-selection, so the order of the two calls
// matters.
TEST(BridgeReceive, SilenceStallsAfterTwoHundredMillisecondsAndAsksForAnotherTarget) {
  BridgeRig rig(true);
  BeaconPeer other;
  other.name = "other";
  other.kind = 1;
  other.ip = "10.0.0.5";
  rig.peers = {other};
  ASSERT_TRUE(rig.bridge->start(BridgeRig::config(2, "10.0.0.4")));
  rig.from_server(test::audio_datagram(1, 2, 4, values(8, 0.1f)));
  rig.clock.advance_ns(150'000'000ull);
  rig.bridge->run_rx_pass();  // time-out
  EXPECT_EQ(rig.bridge->rx_state(), NetworkBridge::kRxReceiving);
  rig.clock.advance_ns(100'000'000ull);
  rig.bridge->run_rx_pass();
  EXPECT_EQ(rig.bridge->rx_state(), NetworkBridge::kRxStalled);
  rig.clock.advance_ns(300'000'000ull);
  rig.bridge->run_rx_pass();
  EXPECT_EQ(rig.bridge->rx_state(), NetworkBridge::kRxInterrupted);
  // Data from the target is younger than 15 s: the re-selection keeps it.
  rig.bridge->run_service_pass();
  EXPECT_EQ(rig.server().address, test::ipv4("10.0.0.4"));
  rig.clock.advance_ns(15'000'000'000ull);
  rig.bridge->run_rx_pass();
  rig.bridge->run_service_pass();
  EXPECT_EQ(rig.server().address, test::ipv4("10.0.0.5"));
  // One audio datagram after the switch is enough to return from interrupted to receiving.
  rig.from_server(test::audio_datagram(2, 2, 4, values(8, 0.1f)));
  EXPECT_EQ(rig.bridge->rx_state(), NetworkBridge::kRxReceiving);
}

// One control effect: the datagram, and a check that is true once it took effect.
struct ControlCase {
  const char* name;
  // A function rather than stored bytes, so the datagram is built afresh for each run of the case.
  std::function<std::vector<uint8_t>()> datagram;
  std::function<bool(BridgeRig&)> took_effect;
};

// Pairs passed to the HAL callback, rate first and buffer frames second. It lives at file level
// because the checks receive only the rig, and it must be cleared before each run.
std::vector<std::pair<uint32_t, uint32_t>> g_callbacks;

// Control values pack several fields into 64 bits. For depth the low half is the target and the
// high half the trim, so (5 << 32) | 2 gives 2 ms and 5 ms. Rate and buffer use the same split:
// 96000 low, 128 high. A buffer-only request reports 0 in the place of the rate. Channel numbering
// differs by command: verifier channel 3 is stored as 2, while test signal channel 4 stays 4.
std::vector<ControlCase> control_cases() {
  return {
      {"depth 2/5", [] { return test::kerc(1, (uint64_t(5) << 32) | 2); },
       [](BridgeRig& r) { return r.bridge->rx_target_ms() == 2 && r.bridge->rx_trim_ms() == 5; }},
      {"verifier on channel 3", [] { return test::kerc(2, 3); },
       [](BridgeRig& r) { return r.bridge->verifier().enabled() && r.bridge->verifier().channel() == 2; }},
      {"test signal on channel 4", [] { return test::kerc(3, 4); },
       [](BridgeRig& r) { return r.bridge->test_channel() == 4; }},
      {"routing window", [] { return test::kerc(4, (uint64_t(80) << 48) | (1u << 16) | 8u, 7); },
       [](BridgeRig& r) {
         // The value holds the channel count 80 in its top 16 bits, the start 1 from bit 16 and 8
         // in the low bits. Start and end are one-based on the wire, so they become first 0 and
         // last 7. The separate argument 7 comes back as server_tag.
         const SendWindow w = SendWindow::from_word(r.bridge->send_window().word);
         return r.bridge->server_window() && w.first == 0 && w.last == 7 && w.server_tag == 7 &&
                r.bridge->announced_channels() == 80;
       }},
      {"buffer frames", [] { return test::kerc(10, 256); },
       [](BridgeRig&) { return !g_callbacks.empty() && g_callbacks.back() == std::make_pair(0u, 256u); }},
      {"rate and buffer", [] { return test::kerc(12, (uint64_t(128) << 32) | 96000); },
       [](BridgeRig&) { return !g_callbacks.empty() && g_callbacks.back() == std::make_pair(96000u, 128u); }},
      {"channel name", [] { return test::kern(5, true, "Kick"); },
       [](BridgeRig& r) { return r.bridge->channel_name(5, true) == "Kick"; }},
  };
}

TEST(BridgeControl, ServerDatagramsTakeEffectAndThirdPartyOnesAreDropped) {
  for (const ControlCase& c : control_cases()) {
    for (bool from_server : {true, false}) {
      // Without this the pair left by the run from the server, such as (0, 256), would make the
      // check pass in the run from elsewhere too.
      g_callbacks.clear();
      BridgeRig rig;
      rig.bridge->set_hal_callback([](uint32_t a, uint32_t b) { g_callbacks.emplace_back(a, b); });
      ASSERT_TRUE(rig.bridge->start(BridgeRig::config(8, "10.0.0.4")));
      const std::vector<uint8_t> d = c.datagram();
      BridgeEndpoint source = rig.server();
      // Only the address changes and the port still matches, so the drop depends on the address.
      if (!from_server) source.address = test::ipv4("10.0.0.66");
      rig.bridge->handle_datagram(d.data(), d.size(), source, 0);
      rig.bridge->run_service_pass();
      // The check must be false in the foreign run, so a new case needs values that differ from
      // the bridge's defaults.
      EXPECT_EQ(c.took_effect(rig), from_server) << c.name << (from_server ? " from the server" : " from elsewhere");
      EXPECT_EQ(rig.bridge->counters().foreign_datagrams, from_server ? 0u : 1u) << c.name;
    }
  }
}

// Senders are matched by address and not by port. The server's control, name and audio datagrams
// arrive from 40001 although the bridge's target port is 7000, and they are accepted. The same
// port with another address is refused.
TEST(BridgeControl, ServerSendingFromAnotherPortIsHeardAfterSetPort) {
  BridgeRig rig;
  ASSERT_TRUE(rig.bridge->start(BridgeRig::config(8, "10.0.0.4")));
  rig.bridge->handle_ipc_command("set_port 7000");
  ASSERT_EQ(rig.server().port, 7000);
  BridgeEndpoint source = rig.server();
  source.port = 40001;  // the server's own ephemeral port
  std::vector<std::vector<uint8_t>> from_server = {test::kerc(3, 4), test::kern(5, true, "Kick"),
                                                   test::audio_datagram(1, 8, 4, values(32, 0.1f))};
  for (const auto& d : from_server) rig.bridge->handle_datagram(d.data(), d.size(), source, 0);
  BridgeEndpoint third = source;
  third.address = test::ipv4("10.0.0.66");
  // Asks for channel 9, so test_channel would read 9 instead of 4 if this datagram were let
  // through.
  const auto stray = test::kerc(3, 9);
  rig.bridge->handle_datagram(stray.data(), stray.size(), third, 0);
  rig.bridge->run_service_pass();
  EXPECT_EQ(rig.bridge->test_channel(), 4u);
  EXPECT_EQ(rig.bridge->channel_name(5, true), "Kick");
  // Control and name datagrams do not count here, just the one audio datagram.
  EXPECT_EQ(rig.bridge->counters().rx_packets, 1u);
  EXPECT_EQ(rig.bridge->counters().foreign_datagrams, 1u);
}

TEST(BridgeControl, NoServerAddressMeansNothingIsAccepted) {
  BridgeRig rig;
  ASSERT_TRUE(rig.bridge->start(BridgeRig::config(8, "auto")));
  const auto d = test::kerc(3, 4);
  // A sender address of 0 must not pass for a match with a server address that is not set yet.
  rig.bridge->handle_datagram(d.data(), d.size(), BridgeEndpoint{0, 6130}, 0);
  rig.bridge->run_service_pass();
  EXPECT_EQ(rig.bridge->test_channel(), 0u);
}

TEST(BridgeControl, DepthRequestsOutsideTheLimitsAreIgnored) {
  BridgeRig rig;
  ASSERT_TRUE(rig.bridge->start(BridgeRig::config(8)));
  // Zero in both halves leaves the depth at 1/3 but is still counted, which accounts for the
  // single depth change expected below.
  rig.from_server(test::kerc(1, 0));  // keeps 1/3 but counts
  // A trim of 201 ms is over the upper limit, though the target of 2 is acceptable in itself.
  rig.from_server(test::kerc(1, (uint64_t(201) << 32) | 2));
  // The trim must be above the target, so 2/2 is refused where 2/5 is accepted.
  rig.from_server(test::kerc(1, (uint64_t(2) << 32) | 2));
  rig.bridge->run_service_pass();
  EXPECT_EQ(rig.bridge->rx_target_ms(), 1u);
  EXPECT_EQ(rig.bridge->rx_trim_ms(), 3u);
  EXPECT_EQ(rig.bridge->counters().depth_changes, 1u);
}

TEST(BridgeControl, RoutingWindowWithStartZeroClearsTheWindow) {
  BridgeRig rig;
  ASSERT_TRUE(rig.bridge->start(BridgeRig::config(8)));
  rig.from_server(test::kerc(4, (uint64_t(80) << 48) | (1u << 16) | 8u, 7));
  rig.bridge->run_service_pass();
  ASSERT_TRUE(rig.bridge->server_window());
  rig.bridge->clear_status_dirty();
  // The start field is 0 here and the 8 in the low bits has no effect: the start alone decides
  // that the window is cleared.
  rig.from_server(test::kerc(4, 8u, 7));
  rig.bridge->run_service_pass();
  EXPECT_FALSE(rig.bridge->server_window());
  EXPECT_EQ(SendWindow::from_word(rig.bridge->send_window().word).last, 0);
}

TEST(BridgeControl, AnnouncedChannelCountIsPersistedRoundedUp) {
  BridgeRig rig;
  ASSERT_TRUE(rig.bridge->start(BridgeRig::config(8)));
  rig.from_server(test::kerc(4, uint64_t(72) << 48));  // 80: the default already
  rig.bridge->run_service_pass();
  // The announced count is kept exactly as sent; rounding applies to the saved channel_count.
  EXPECT_EQ(rig.bridge->announced_channels(), 72);
  // 72 rounds up to 80, which equals the default, so nothing is written. The later counts do
  // change the setting: 100 is saved as 128, then 40 as 64.
  EXPECT_EQ(test::read_file(rig.dir.file("driver_config.json")), "");
  rig.from_server(test::kerc(4, uint64_t(100) << 48));
  rig.bridge->run_service_pass();
  EXPECT_EQ(load_driver_config(rig.dir.file("driver_config.json")).channel_count, 128);
  rig.from_server(test::kerc(4, uint64_t(40) << 48));
  rig.bridge->run_service_pass();
  EXPECT_EQ(load_driver_config(rig.dir.file("driver_config.json")).channel_count, 64);
}

TEST(BridgeControl, FailedChannelCountSaveIsLoggedOnceAndRetried) {
  test::TempDir dir;
  const std::string folder = dir.file("config");
  // The hook replaces the rig's configuration path before the bridge exists. It captures folder by
  // reference, so folder has to be declared ahead of the rig.
  BridgeRig rig(false, false, [&](NetworkBridgeCollaborators& c) {
    c.driver_config_path = folder + "/driver_config.json";
  });
  // A regular file at the folder's path makes the save fail, since driver_config.json cannot be
  // created beneath it.
  test::write_file(folder, "a file where the folder belongs");
  ASSERT_TRUE(rig.bridge->start(BridgeRig::config(8)));
  for (int i = 0; i < 2; ++i) {
    rig.from_server(test::kerc(4, uint64_t(100) << 48));
    rig.bridge->run_service_pass();
  }
  size_t failures = 0;
  // rfind with position 0 is a starts-with test, and its bool result adds 0 or 1 to the count.
  for (const auto& line : rig.log.lines()) failures += line.rfind("[KelvaneBridge] channel count 128 not saved: ", 0) == 0;
  EXPECT_EQ(failures, 1u);

  // With the blocking file gone, the save can succeed, and it has to create the folder itself
  // because the test does not.
  ASSERT_EQ(::unlink(folder.c_str()), 0);
  // A failed save must not be remembered as done. If it were, the repeated count of 100 would look
  // unchanged and never reach the disk.
  rig.from_server(test::kerc(4, uint64_t(100) << 48));  // the same count again: saved now
  rig.bridge->run_service_pass();
  EXPECT_EQ(load_driver_config(folder + "/driver_config.json").channel_count, 128);
}

TEST(BridgeControl, ARefusedConfigurationFileIsNeverOverwrittenByTheChannelCountSave) {
  test::TempDir dir;
  const std::string path = dir.file("driver_config.json");
  BridgeRig rig(false, false, [&](NetworkBridgeCollaborators& c) {
    c.driver_config_path = path;
  });
  // Valid settings, but more than the loader reads: the load gives the defaults.
  const std::string big = "{ \"server_ip\": \"10.1.2.3\", \"pad\": \"" + std::string(kDriverConfigMaxBytes, 'x') + "\" }\n";
  test::write_file(path, big);
  ASSERT_TRUE(rig.bridge->start(BridgeRig::config(8)));
  for (int i = 0; i < 2; ++i) {
    rig.from_server(test::kerc(4, uint64_t(100) << 48));
    rig.bridge->run_service_pass();
  }
  // The bridge runs on defaults after the refused load. Saving those with the new channel count
  // would wipe out the user's own settings, such as server_ip, so the file must stay byte for byte
  // the same.
  EXPECT_EQ(test::read_file(path), big);
  size_t lines = 0;
  for (const auto& line : rig.log.lines())
    lines += line.rfind("[KelvaneBridge] channel count 128 not saved: " + path + ": larger than", 0) == 0;
  EXPECT_EQ(lines, 1u);
}

TEST(BridgeControl, VerifierStopsOnChannelZero) {
  BridgeRig rig;
  ASSERT_TRUE(rig.bridge->start(BridgeRig::config(8)));
  rig.from_server(test::kerc(2, 1));
  rig.bridge->run_service_pass();
  ASSERT_TRUE(rig.bridge->verifier().enabled());
  rig.from_server(test::kerc(2, 0));
  rig.bridge->run_service_pass();
  EXPECT_FALSE(rig.bridge->verifier().enabled());
  // 257 is out of range and is ignored, so the verifier stays off.
  rig.from_server(test::kerc(2, 257));
  rig.bridge->run_service_pass();
  EXPECT_FALSE(rig.bridge->verifier().enabled());
}

TEST(BridgeReceive, RemoteServerBlocksGoThroughTheJitterBufferInOrder) {
  BridgeRig rig;
  ASSERT_TRUE(rig.bridge->start(BridgeRig::config(2, "10.0.0.4")));
  const std::vector<float> a = values(8, 0.1f), b = values(8, 0.2f), c = values(8, 0.3f);
  rig.from_server(test::audio_datagram(10, 2, 4, a));
  // Block 12 comes before 11. The jitter buffer must hold it back so that the pull of 12 frames
  // yields 10, 11, 12.
  rig.from_server(test::audio_datagram(12, 2, 4, c));
  rig.from_server(test::audio_datagram(11, 2, 4, b));
  std::vector<float> out(24);
  ASSERT_TRUE(rig.bridge->pull_audio(out.data(), 12, 2));
  std::vector<float> expected = a;
  expected.insert(expected.end(), b.begin(), b.end());
  expected.insert(expected.end(), c.begin(), c.end());
  EXPECT_EQ(out, expected);
  // Audio from a remote server must bypass the ring of the direct path altogether.
  EXPECT_EQ(rig.bridge->counters().rx_ring_writes, 0u);
}

// Whatever the server sends, the main device's input gets finite samples within +-4.0, on the
// direct path (a server on this host) and through the jitter buffer, whole datagrams and slices alike.
TEST(BridgeReceive, NonFiniteAndHugeSamplesFromTheServerNeverReachTheApplication) {
  struct Case {
    const char* server;
    bool sliced;
  };
  const Case cases[] = {{.server = "127.0.0.1", .sliced = false},
                        {.server = "127.0.0.1", .sliced = true},
                        {.server = "10.0.0.4", .sliced = false},
                        {.server = "10.0.0.4", .sliced = true}};
  // A block of 2 channels x 64 frames that starts with the samples of interest.
  const float inf = std::numeric_limits<float>::infinity();
  std::vector<float> sent = values(2 * 64, 0.1f);
  std::vector<float> played = sent;
  const std::vector<float> head_sent = {0.1f, std::nanf(""), inf, -inf, 1e30f, -7.0f, 3.9f, -0.5f};
  // Non-finite samples become silence rather than the limit, so infinity gives 0 and not 4. Finite
  // ones are clamped: 1e30 to 4.0 and -7 to -4.0. 3.9 lies inside the range and passes unchanged.
  const std::vector<float> head_played = {0.1f, 0.0f, 0.0f, 0.0f, 4.0f, -4.0f, 3.9f, -0.5f};
  std::copy(head_sent.begin(), head_sent.end(), sent.begin());
  std::copy(head_played.begin(), head_played.end(), played.begin());
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.server) + (c.sliced ? ", sliced" : ", whole"));
    BridgeRig rig;
    ASSERT_TRUE(rig.bridge->start(BridgeRig::config(2, c.server)));
    if (c.sliced) {
      for (const auto& d : slices(7, 2, 2, 64, sent)) rig.from_server(d);
    } else {
      rig.from_server(test::audio_datagram(7, 2, 64, sent));
    }
    // Pre-filled with 9.0, a value that cannot be a valid result, so samples that pull_audio left
    // unwritten would fail the comparison.
    std::vector<float> out(sent.size(), 9.0f);
    ASSERT_TRUE(rig.bridge->pull_audio(out.data(), 64, 2));
    EXPECT_EQ(out, played);
    const BridgeCounters k = rig.bridge->counters();
    // Three for NaN and the two infinities; the two limited samples are 1e30 and -7. The two
    // counters do not overlap.
    EXPECT_EQ(k.rx_non_finite_samples, 3u);
    EXPECT_EQ(k.rx_limited_samples, 2u);
    // The peak reflects the samples after limiting, or 1e30 would show here.
    EXPECT_LE(k.rx_peak, 4.0f);
  }
}

TEST(BridgeReceive, OnePassHandlesEveryDatagramOfABatchTheSystemHandsOver) {
  BridgeRig rig;
  ASSERT_TRUE(rig.bridge->start(BridgeRig::config(80)));
  const std::vector<float> block = values(80 * 64, 0.1f);
  // Queued on the socket instead of passed to from_server, so that the pass has a real batch to
  // fetch.
  for (const auto& d : slices(100, 80, 4, 64, block)) rig.sockets->queue(d, rig.server(), 1000);
  rig.bridge->run_rx_pass();  // the first 16 of the block's 20
  EXPECT_EQ(rig.bridge->counters().rx_packets, 16u);
  EXPECT_EQ(rig.sockets->queued(), 4u);
  rig.bridge->run_rx_pass();
  EXPECT_EQ(rig.bridge->counters().rx_packets, 20u);
  // The block is complete only with the last 4 slices, so its 80 * 64 samples are written in the
  // second pass.
  EXPECT_EQ(rig.bridge->counters().rx_written_samples, 5120u);
  std::vector<float> out(80 * 64);
  ASSERT_TRUE(rig.bridge->pull_audio(out.data(), 64, 80));
  EXPECT_EQ(out, block);
}

TEST(BridgeReceive, ReceivePathDoesNotAllocate) {
  for (const char* server : {"127.0.0.1", "10.0.0.4"}) {
    BridgeRig rig;
    ASSERT_TRUE(rig.bridge->start(BridgeRig::config(80, server)));
    const std::vector<float> block = values(80 * 64, 0.1f);
    std::vector<std::vector<uint8_t>> blocks;
    for (uint32_t s = 1; s <= 4; ++s) {
      auto d = slices(s, 80, 4, 64, block);
      blocks.insert(blocks.end(), d.begin(), d.end());
    }
    // Follows the 80-channel blocks with a 2-channel one and a sequence gap from 4 to 9, so a
    // change of layout is covered too.
    blocks.push_back(test::audio_datagram(9, 2, 4, values(8, 0.1f), 1, 0, 0, 5000));
    blocks.push_back(test::kerc(1, 2));
    for (const auto& d : blocks) rig.sockets->queue(d, rig.server(), 1000);
    // Created after the datagrams are built and queued, because those steps allocate. From here to
    // the check the loop must not allocate at all, and that includes the rig's clock and sockets.
    test::AllocationCounter counter;
    // 82 datagrams in batches of up to 16 take far fewer than these 84 passes. The later ones find
    // an empty queue, and with 300 ms added each time they also run the silence handling.
    for (size_t i = 0; i < blocks.size() + 2; ++i) {
      rig.clock.advance_ns(300'000'000ull);
      rig.bridge->run_rx_pass();
    }
    EXPECT_EQ(counter.count(), 0u) << server;
    // Guards against an empty success: zero allocations mean little unless the 4 * 20 audio slices
    // were really handled.
    EXPECT_GE(rig.bridge->counters().rx_packets, 80u);
  }
}

}  // namespace
}  // namespace kel::driver
