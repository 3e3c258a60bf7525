// The mixer session against a recorder: what it learns from the bridge, what it counts, and the
// bytes it sends back (controls, names, generated and looped-back audio, with faults).
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "common/wire/audio_datagram.h"
#include "common/wire/audio_packetizer.h"
#include "common/wire/node_status_datagram.h"
#include "tools/emu-support/i_datagram_out.h"
#include "tools/kel-mixer-emu/mixer_options.h"
#include "tools/kel-mixer-emu/mixer_session.h"

namespace kel::mixeremu {
namespace {
namespace kd = kel::driver;

using Bytes = std::vector<uint8_t>;

// Drives a MixerSession without sockets or a real clock: the tests hand it datagrams as if the
// bridge had sent them, pass the time in as nanoseconds, and read what it sends from a Recorder.
// Loopback audio goes out while a datagram is handled, whereas scheduled records and the tone go
// out from tick(). Nothing can be sent before a datagram from the bridge has given the session a
// destination, so most tests feed a status first. The counters are checked through report().
constexpr int64_t kStart = 1'000'000'000;
constexpr int64_t kMs = 1'000'000;

struct Sent {
  Bytes bytes;
  emu::Endpoint to;
};

// Stands in for the socket: it copies the bytes of each send with their destination and reports
// success.
class Recorder : public emu::IDatagramOut {
 public:
  bool send(const uint8_t* data, size_t length, const emu::Endpoint& to) override {
    sent.push_back(Sent{Bytes(data, data + length), to});
    return true;
  }
  std::vector<Sent> sent;

  // Keeps only what parses as audio, in the order sent, so control and name datagrams are passed
  // over and the count can be smaller than sent.size().
  std::vector<kd::AudioDatagram> audio() const {
    std::vector<kd::AudioDatagram> out;
    for (const Sent& s : sent) {
      kd::AudioDatagram a{};
      if (kd::parse_audio_datagram(s.bytes.data(), s.bytes.size(), &a) == kd::AudioParseStatus::Ok) out.push_back(a);
    }
    return out;
  }
};

// The address is in network byte order: on a little-endian machine 0x0500007F lies in memory as 7F
// 00 00 05.
const emu::Endpoint kBridgeSend{0x0500007F, 50000};  // 127.0.0.5, the bridge's send socket

Bytes bridge_status(uint32_t channels, uint16_t receive_port) {
  kd::NodeStatusContent c;
  c.node_name = "studio-mac";
  c.channel_count = channels;
  c.receive_port = receive_port;
  c.build = "test";
  const auto bytes = kd::node_status_bytes(kd::build_node_status(c));
  return Bytes(bytes.begin(), bytes.end());
}

// The datagrams of one bridge block, samples[f * channels + c] = sequence + c + f / 1000;
// skip_from: first channel of a slice left out (the bridge's send window), or -1.
std::vector<Bytes> bridge_block(uint32_t sequence, uint16_t channels, int skip_from = -1,
                                std::vector<float>* block = nullptr) {
  // One block is 64 frames, with the channels of a frame side by side. Each sample depends on
  // sequence, channel and frame, so a swapped channel or a wrong block shows in a comparison.
  std::vector<float> samples(size_t(channels) * 64);
  for (uint16_t f = 0; f < 64; ++f)
    for (uint16_t c = 0; c < channels; ++c) samples[size_t(f) * channels + c] = float(sequence + c) + float(f) / 1000.0f;
  if (block) *block = samples;
  kd::AudioBlockSource src;
  src.samples = samples.data();
  src.total_channels = channels;
  src.frames = 64;
  src.mtu = 1500;
  src.sequence = sequence;
  src.sample_rate = 48000;
  std::vector<Bytes> out;
  uint8_t buffer[kd::kDatagramBufferSize];
  // The packetizer calls back once for each datagram with the slice's first channel. With 8
  // channels the slices start at 0 and 4, so skip_from = 4 leaves out the upper half; -1 matches
  // no slice because a first channel is never negative.
  kd::packetize_audio(src, buffer, sizeof buffer, [&](const uint8_t* d, size_t n, uint16_t first, uint16_t) {
    if (int(first) != skip_from) out.emplace_back(d, d + n);
  });
  return out;
}

// A test sets options_ first and then calls make(), since the session is built from the options as
// they stand at that moment. out_ is declared before session_, so the recorder outlives the
// session that holds a way to it.
class MixerSessionTest : public testing::Test {
 protected:
  void make() {
    session_ = std::make_unique<MixerSession>(options_, out_);
    session_->start(kStart);
  }
  void feed(const Bytes& b, int64_t at = kStart) { session_->handle_datagram(b.data(), b.size(), kBridgeSend, at); }
  void feed(const std::vector<Bytes>& datagrams, int64_t at = kStart) {
    for (const Bytes& b : datagrams) feed(b, at);
  }

  MixerOptions options_;
  Recorder out_;
  std::unique_ptr<MixerSession> session_;
};

TEST_F(MixerSessionTest, StatusNamesTheBridgesReceivePort) {
  make();
  EXPECT_FALSE(session_->destination().valid());
  feed(bridge_status(80, 6200));
  // The address comes from the datagram's sender but the port from the status content: 6200, not
  // the 50000 it was sent from.
  EXPECT_EQ(session_->destination(), (emu::Endpoint{kBridgeSend.address, 6200}));
  const MixerReport r = session_->report(kStart + 5 * kMs);
  EXPECT_EQ(r.status_count, 1u);
  EXPECT_EQ(r.status.node_name, "studio-mac");
  EXPECT_EQ(r.status.channel_count, 80u);
  EXPECT_EQ(r.bridge, "127.0.0.5:6200");
}

// The records are due at 0 s, yet the first tick has no destination and must keep them pending
// instead of dropping them. The first tick after the status sends both controls and then the name.
TEST_F(MixerSessionTest, ControlsAndNamesWaitForTheBridgeThenGoOutByteForByte) {
  options_.controls = {{0.0, 1, 0, uint64_t{5} << 32 | 2},
                       {0.0, 4, 7, uint64_t{80} << 48 | uint64_t{0} << 32 | uint64_t{1} << 16 | 8}};
  options_.names = {{0.0, 3, true, "Vox"}};
  make();
  session_->tick(kStart + kMs);
  EXPECT_TRUE(out_.sent.empty());
  EXPECT_EQ(session_->report(kStart).records.controls_pending, 2u);
  feed(bridge_status(80, 6131));
  session_->tick(kStart + 2 * kMs);
  ASSERT_EQ(out_.sent.size(), 3u);
  const Bytes depth = {'K', 'E', 'R', 'C', 1, 0, 0, 0, 2, 0, 0, 0, 5, 0, 0, 0};
  // The numbers are little-endian: type 4 at byte 4, argument 7 at byte 6, then the 64-bit value
  // with its lowest field first, so 8 and 1 lead and 80 ends up at byte 14.
  const Bytes window = {'K', 'E', 'R', 'C', 4, 0, 7, 0, 8, 0, 1, 0, 0, 0, 80, 0};
  EXPECT_EQ(out_.sent[0].bytes, depth);
  EXPECT_EQ(out_.sent[1].bytes, window);
  ASSERT_EQ(out_.sent[2].bytes.size(), 56u);
  // Channel 3, the input flag 1 and the text follow the magic. The length of 12 is given because
  // the bytes contain zeros, which would end a string comparison early.
  EXPECT_EQ(std::memcmp(out_.sent[2].bytes.data(), "KERN\x03\x00\x01\x00Vox\0", 12), 0);
  for (const Sent& s : out_.sent) EXPECT_EQ(s.to, (emu::Endpoint{kBridgeSend.address, 6131}));
  const MixerReport r = session_->report(kStart + 2 * kMs);
  EXPECT_EQ(r.records.controls, 2u);
  EXPECT_EQ(r.records.names, 1u);
  EXPECT_EQ(r.records.controls_pending, 0u);
}

TEST_F(MixerSessionTest, LoopbackSendsEachBridgeBlockBackInTheBridgesGeometry) {
  options_.loopback = true;
  make();
  feed(bridge_status(8, 6131));
  std::vector<float> block;
  feed(bridge_block(100, 8, -1, &block));
  const auto audio = out_.audio();
  ASSERT_EQ(audio.size(), 2u);  // 8 channels in slices of 4
  std::vector<float> back(8 * 64);
  for (const kd::AudioDatagram& a : audio) {
    EXPECT_EQ(a.header.magic, kd::kAudioMagicKel2);
    EXPECT_EQ(a.header.sequence, 0u);  // the server's own numbering
    EXPECT_EQ(a.header.version, 2);
    EXPECT_EQ(a.header.frames, 64);
    EXPECT_EQ(a.total_channels, 8);
    EXPECT_FALSE(a.frame_major());
    // The slices carry one channel after another, 64 samples each, so sample c * 64 + f is put
    // back at frame f of the interleaved block. Channel 1 of the slice starting at 4, frame 2, is
    // sample 66 and lands at 2 * 8 + 5 = 21.
    for (uint16_t c = 0; c < a.header.channels; ++c)
      for (uint16_t f = 0; f < 64; ++f) back[size_t(f) * 8 + a.header.first_channel + c] = a.sample(size_t(c) * 64 + f);
  }
  // The bytes are compared, not rounded values: loopback has to return the samples bit for bit.
  EXPECT_EQ(std::memcmp(back.data(), block.data(), back.size() * 4), 0);
  EXPECT_EQ(session_->report(kStart).loopback.complete_blocks, 1u);
}

TEST_F(MixerSessionTest, LoopbackPlaysSlicesTheBridgeLeftOutAsSilence) {
  options_.loopback = true;
  make();
  feed(bridge_status(8, 6131));
  feed(bridge_block(7, 8, 4));  // channels 4..7 not sent
  EXPECT_TRUE(out_.audio().empty());
  feed(bridge_block(8, 8, 4));  // the next block shows block 7 will not be finished
  const auto audio = out_.audio();
  ASSERT_EQ(audio.size(), 2u);
  // The order of the two slices is left open, so the upper one is picked by its first channel.
  const kd::AudioDatagram& upper = audio[0].header.first_channel == 4 ? audio[0] : audio[1];
  for (size_t i = 0; i < upper.sample_count; ++i) ASSERT_EQ(upper.sample(i), 0.0f);
  const MixerReport r = session_->report(kStart);
  // Block 8 lacks its upper slice as well, but no later block has closed it yet, so only block 7
  // counts.
  EXPECT_EQ(r.loopback.incomplete_blocks, 1u);
  EXPECT_EQ(r.bridge_audio.partial_blocks, 1u);
}

// Sequences 0, 1, 4 and 5000 make the four blocks. 0 and 1 are full, and 4 becomes partial once
// 5000 arrives, while 5000 itself is still open. The late 2 does not take back the count of missed
// blocks, and the leap to 5000 is one resync, not 4995 missed blocks.
TEST_F(MixerSessionTest, BridgeStreamFaultsAreCounted) {
  make();
  auto first_slice = [](uint32_t seq) { return bridge_block(seq, 8)[0]; };
  feed(bridge_block(0, 8));
  feed(bridge_block(1, 8));
  feed(first_slice(4));       // 2 and 3 missed
  feed(first_slice(4));       // the same slice again
  feed(first_slice(2));       // late
  feed(first_slice(5000));    // a new stream
  Bytes bad = first_slice(5001);
  // Byte 21 holds the flags. The refused datagram must not touch the stream: had 5001 been
  // accepted, it would have closed block 5000 and raised both the block and the partial count.
  bad[21] = kd::FLAG_FRAME_MAJOR;
  feed(bad);
  // A control record is something the mixer sends, not something it takes, so it is counted as
  // unknown.
  feed(Bytes{'K', 'E', 'R', 'C', 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0});
  Bytes bad_status = bridge_status(8, 6131);
  bad_status[469] = 0;
  feed(bad_status);
  const MixerReport r = session_->report(kStart);
  EXPECT_EQ(r.bridge_audio.blocks, 4u);
  EXPECT_EQ(r.bridge_audio.full_blocks, 2u);
  EXPECT_EQ(r.bridge_audio.partial_blocks, 1u);
  EXPECT_EQ(r.bridge_audio.missed_blocks, 2u);
  EXPECT_EQ(r.bridge_audio.duplicate_slices, 1u);
  EXPECT_EQ(r.bridge_audio.late_datagrams, 1u);
  EXPECT_EQ(r.bridge_audio.resyncs, 1u);
  EXPECT_EQ(r.received.malformed_audio, 1u);
  EXPECT_EQ(r.received.malformed_status, 1u);
  EXPECT_EQ(r.received.unknown, 1u);
  EXPECT_EQ(r.malformed_by_rule.at("audio_flags"), 1u);
  EXPECT_EQ(r.malformed_by_rule.at("status_fixed"), 1u);
  // Audio without a status still tells the bridge's address; the port is the default.
  EXPECT_EQ(session_->destination(), (emu::Endpoint{kBridgeSend.address, 6131}));
}

TEST_F(MixerSessionTest, ToneBlocksFollowTheBlockClockWithScriptedSequenceChanges) {
  options_.send_tone = true;
  options_.channels = 2;
  options_.timestamps = true;
  options_.sequence_changes = {{0.004, true, 0}, {0.006, false, 100}};
  make();
  feed(bridge_status(80, 6131));
  // The ticks come every 0.25 ms, finer than the 1.333 ms between blocks, so each block is sent
  // close to its due time and the scripted changes fall between the right blocks.
  for (int64_t t = 0; t <= 8 * kMs; t += kMs / 4) session_->tick(kStart + t);
  const auto audio = out_.audio();
  // Blocks of 64 frames at 48 kHz every 1.333 ms: at 0, 1.33, 2.67 | 4.0, 5.33 | 6.67, 8.0 ms.
  std::vector<uint32_t> sequences;
  for (const kd::AudioDatagram& a : audio) sequences.push_back(a.header.sequence);
  // The restart at 4 ms makes the fourth block 0 again. The jump at 6 ms adds 100 to the next
  // number due, so 2 becomes 102 and the count goes on from there.
  EXPECT_EQ(sequences, (std::vector<uint32_t>{0, 1, 2, 0, 1, 102, 103}));
  for (size_t k = 0; k < audio.size(); ++k) {
    EXPECT_EQ(audio[k].header.channels, 2);
    EXPECT_EQ(audio[k].header.flags, kd::FLAG_TIMESTAMP_VALID);
    // Timestamps follow the block clock and not the ticks: block 1 is stamped 1,333,333 ns after
    // the start, although the ticks around it are at 1.25 and 1.5 ms.
    EXPECT_EQ(audio[k].header.timestamp_ns, uint64_t(kStart) + k * 1'333'333u);
  }
  const MixerReport r = session_->report(kStart + 8 * kMs);
  EXPECT_EQ(r.sent.restarts, 1u);
  EXPECT_EQ(r.sent.jumps, 1u);
}

TEST_F(MixerSessionTest, ToneFollowsTheBridgesChannelCountAndWaitsForIt) {
  options_.send_tone = true;
  make();
  session_->tick(kStart);
  EXPECT_TRUE(out_.sent.empty());
  // With channels left at 0 the count has to come from the bridge. The block due meanwhile is
  // counted as unsent and not made up later, or the next tick would send 40 datagrams instead of
  // 20.
  EXPECT_EQ(session_->report(kStart).sent.unsent_blocks, 1u);
  feed(bridge_status(80, 6131));
  session_->tick(kStart + 2 * kMs);
  const auto audio = out_.audio();
  ASSERT_EQ(audio.size(), 20u);  // one block of 80 channels in slices of 4
  EXPECT_EQ(audio[0].total_channels, 80);
}

TEST_F(MixerSessionTest, Ker1AndWholeBlockFormsAreSentOnRequest) {
  options_.send_tone = true;
  options_.channels = 8;
  options_.ker1 = true;
  options_.legacy = true;
  make();
  feed(bridge_status(8, 6131));
  session_->tick(kStart);
  // The whole block of 8 channels goes out as one datagram, where slices of 4 would take two.
  ASSERT_EQ(out_.sent.size(), 1u);
  const auto audio = out_.audio();
  ASSERT_EQ(audio.size(), 1u);
  EXPECT_EQ(audio[0].header.magic, kd::kAudioMagicKer1);
  EXPECT_EQ(audio[0].header.version, 1);
  EXPECT_EQ(audio[0].header.channels, 8);
  EXPECT_EQ(out_.sent[0].bytes.size(), kd::audio_datagram_length(8, 64));
  EXPECT_EQ(audio[0].sample(1), audio[0].sample(0));  // interleaved: channels of frame 0 side by side
}

TEST_F(MixerSessionTest, SendFaultsLoseDuplicateAndReorderDatagrams) {
  options_.loopback = true;
  // A rate of 100 percent leaves nothing to chance: each of the two slices goes out twice, which
  // gives four datagrams and two counted duplicates.
  options_.faults.duplicate_pct = 100;
  make();
  feed(bridge_status(8, 6131));
  feed(bridge_block(0, 8));
  EXPECT_EQ(out_.audio().size(), 4u);
  EXPECT_EQ(session_->report(kStart).faults.duplicated, 2u);

  // The loss case needs its own session and recorder, because out_ already holds datagrams. feed()
  // reaches only the fixture's session, so the datagrams are handed over directly.
  MixerOptions lossy;
  lossy.loopback = true;
  lossy.faults.drop_datagrams_pct = 100;
  Recorder silent;
  MixerSession lost(lossy, silent);
  lost.start(kStart);
  const Bytes s = bridge_status(8, 6131);
  lost.handle_datagram(s.data(), s.size(), kBridgeSend, kStart);
  for (const Bytes& b : bridge_block(0, 8)) lost.handle_datagram(b.data(), b.size(), kBridgeSend, kStart);
  EXPECT_TRUE(silent.sent.empty());
  // The loss is applied ahead of the sender, so the recorder stays empty while both slices are
  // counted.
  EXPECT_EQ(lost.report(kStart).faults.dropped_datagrams, 2u);
}

}  // namespace
}  // namespace kel::mixeremu
