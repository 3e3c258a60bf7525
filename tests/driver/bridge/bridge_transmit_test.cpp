/*
 * Checks what a bridge sends, when it sends it and to which server. Most tests start a BridgeRig,
 * discard the start status with take_sent, push a block into the ring, call run_tx_pass and read
 * the datagrams back from the fake sockets. Status and server switching are driven by
 * run_service_pass after the test has moved the clock. The BridgeThreads tests use the bridge's
 * own threads instead, with a real-time deadline against hanging. The hash and target choice tests
 * call their functions directly, without a bridge.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <thread>
#include <vector>

#include "common/wire/audio_packetizer.h"
#include "driver/bridge/block_hash.h"
#include "driver/bridge/target_choice.h"
#include "tests/driver/bridge/bridge_test_rig.h"
#include "tests/support/alloc_counter.h"

namespace kel::driver {
namespace {

using test::BridgeRig;

// Interleaved samples that rise by 0.001 each, so a sample that ends up in the wrong place shows
// as a wrong value.
std::vector<float> ramp(uint32_t frames, uint32_t channels, float start) {
  std::vector<float> v(size_t(frames) * channels);
  for (size_t i = 0; i < v.size(); ++i) v[i] = start + float(i) * 1e-3f;
  return v;
}

// Status datagrams leave through the same sockets, so they are filtered out before counting. The
// order of sending is kept.
std::vector<test::FakeBridgeSocketLayer::Datagram> audio_only(std::vector<test::FakeBridgeSocketLayer::Datagram> all) {
  std::vector<test::FakeBridgeSocketLayer::Datagram> out;
  for (auto& d : all)
    if (test::is_audio(d.bytes)) out.push_back(std::move(d));
  return out;
}

// Copied instead of cast, because a byte buffer promises no alignment for the header. The datagram
// must hold a whole header, which audio_only makes sure of.
AudioDatagramHeader header_of(const std::vector<uint8_t>& d) {
  AudioDatagramHeader h;
  std::memcpy(&h, d.data(), sizeof h);
  return h;
}

TEST(BridgeTransmit, BlockGoesOutAsChannelMajorSlicesToTheServer) {
  BridgeRig rig;
  ASSERT_TRUE(rig.bridge->start(BridgeRig::config(8)));
  // Start sends a status at once; dropping it leaves the record with this block alone.
  rig.sockets->take_sent();
  const std::vector<float> block = ramp(64, 8, 0.1f);
  ASSERT_TRUE(rig.bridge->push_audio(block.data(), 64, 8));
  rig.bridge->run_tx_pass();
  const auto sent = audio_only(rig.sockets->take_sent());
  ASSERT_EQ(sent.size(), 2u);  // mtu 1500, 64 frames: 4 channels per datagram
  for (size_t k = 0; k < 2; ++k) {
    const AudioDatagramHeader h = header_of(sent[k].bytes);
    // Both datagrams carry the same number because the sequence counts blocks, not datagrams. That
    // is why the counters below end at two packets but sequence 1.
    EXPECT_EQ(h.sequence, 0u);
    EXPECT_EQ(h.version, 2);
    EXPECT_EQ(h.flags, 0);
    EXPECT_EQ(h.timestamp_ns, 0u);  // no PTP follower
    EXPECT_EQ(h.channels, 4);
    EXPECT_EQ(h.frames, 64);
    EXPECT_EQ(h.first_channel, 4 * k);
    EXPECT_EQ(h.total_channels, 8);
    // Four channels of 64 frames at 4 bytes are 1024 bytes, so each datagram is 1056 bytes with
    // its header.
    EXPECT_EQ(sent[k].bytes.size(), 32u + 4 * 4 * 64);
    EXPECT_EQ(sent[k].peer.address, test::ipv4("127.0.0.1"));
    EXPECT_EQ(sent[k].peer.port, 6130);
    const float* p = reinterpret_cast<const float*>(sent[k].bytes.data() + 32);
    // The block is interleaved by frame while the payload holds one channel after another. For k =
    // 1, c = 2, f = 3, p[131] must equal block[30], which is channel 6 of frame 3.
    for (uint32_t c = 0; c < 4; ++c)
      for (uint32_t f = 0; f < 64; ++f) ASSERT_EQ(p[c * 64 + f], block[f * 8 + 4 * k + c]);
  }
  EXPECT_EQ(rig.bridge->counters().tx_packets, 2u);
  EXPECT_EQ(rig.bridge->counters().sequence, 1u);
}

// 51 frames of 8 channels are 408 samples, fewer than the 512 a block takes. The pass must not
// send part of a block, and must not use up a number either, or a receiver would see a gap where
// nothing was lost.
TEST(BridgeTransmit, ShortRingWaitsWithoutSendingOrAdvancingTheSequence) {
  BridgeRig rig;
  ASSERT_TRUE(rig.bridge->start(BridgeRig::config(8)));
  rig.sockets->take_sent();
  const std::vector<float> part = ramp(51, 8, 0.1f);  // 100 samples short of a 512-sample block (in whole frames)
  ASSERT_TRUE(rig.bridge->push_audio(part.data(), 51, 8));
  rig.bridge->run_tx_pass();
  EXPECT_TRUE(audio_only(rig.sockets->take_sent()).empty());
  EXPECT_EQ(rig.bridge->counters().sequence, 0u);
}

TEST(BridgeTransmit, TwoIdenticalBlocksCountOneIdenticalBlock) {
  BridgeRig rig;
  ASSERT_TRUE(rig.bridge->start(BridgeRig::config(80)));
  const std::vector<float> block = ramp(64, 80, 0.2f);
  for (int i = 0; i < 2; ++i) {
    ASSERT_TRUE(rig.bridge->push_audio(block.data(), 64, 80));
    rig.bridge->run_tx_pass();
  }
  // A block counts when it equals the one before it. The first has no predecessor, so two equal
  // blocks give 1, and the different third block leaves the count alone.
  EXPECT_EQ(rig.bridge->counters().identical_blocks, 1u);
  const std::vector<float> other = ramp(64, 80, 0.3f);
  ASSERT_TRUE(rig.bridge->push_audio(other.data(), 64, 80));
  rig.bridge->run_tx_pass();
  EXPECT_EQ(rig.bridge->counters().identical_blocks, 1u);
}

// The stride must share no factor with the channel count, or whole channels would never be
// sampled. With 80 channels, stride 9 visits channels 0, 9 and so on to 72, then 1, 10, and has
// met all 80 after 80 samples; stride 10 would keep returning to the same 8. Since words between
// samples are skipped, equal hashes do not prove equal blocks.
TEST(BlockHash, StrideFallsOnEveryChannel) {
  EXPECT_EQ(block_hash_stride(5120, 80), 9u);
  EXPECT_EQ(block_hash_stride(512, 8), 1u);
  EXPECT_EQ(block_hash_stride(1024, 2), 1u);
  EXPECT_EQ(block_hash_stride(16384, 256), 31u);
  std::vector<float> a(5120, 0.0f);
  std::vector<float> b = a;
  b[9 * 7] = 1.0f;  // a sampled word changes the hash
  EXPECT_NE(sampled_block_hash(a.data(), 5120, 80), sampled_block_hash(b.data(), 5120, 80));
  std::vector<float> c = a;
  c[1] = 1.0f;  // a word between samples does not
  EXPECT_EQ(sampled_block_hash(a.data(), 5120, 80), sampled_block_hash(c.data(), 5120, 80));
}

TEST(BridgeTransmit, QuietChannelsAreNotSentButTheSequenceMoves) {
  BridgeRig rig;
  ASSERT_TRUE(rig.bridge->start(BridgeRig::config(8)));
  // All eight channels are switched off first because a freshly started bridge sends them all, as
  // the first test shows.
  for (size_t i = 0; i < 8; ++i) rig.bridge->set_hot_channel(i, 0);
  rig.bridge->set_hot_channel(5, 1);
  rig.sockets->take_sent();
  const std::vector<float> block = ramp(64, 8, 0.1f);
  ASSERT_TRUE(rig.bridge->push_audio(block.data(), 64, 8));
  rig.bridge->run_tx_pass();
  auto sent = audio_only(rig.sockets->take_sent());
  ASSERT_EQ(sent.size(), 1u);
  // Channel 5 lies in the slice of channels 4 to 7. That slice goes out whole, and the slice of
  // channels 0 to 3 is left out.
  EXPECT_EQ(header_of(sent[0].bytes).first_channel, 4);
  rig.bridge->set_hot_channel(5, 0);
  ASSERT_TRUE(rig.bridge->push_audio(block.data(), 64, 8));
  rig.bridge->run_tx_pass();
  EXPECT_TRUE(audio_only(rig.sockets->take_sent()).empty());
  // The second block produced no datagram and still took a number, so the sequence keeps step with
  // the blocks that went by.
  EXPECT_EQ(rig.bridge->counters().sequence, 2u);
}

TEST(BridgeTransmit, ServerWindowSelectsTheSlicesItOverlaps) {
  BridgeRig rig;
  ASSERT_TRUE(rig.bridge->start(BridgeRig::config(32)));
  // The low 32 bits hold the window: first channel 9 in the upper half, end 16 in the lower, with
  // the end not included. The argument 7 comes back below as server_tag.
  rig.from_server(test::kerc(4, (uint64_t(0) << 48) | (uint64_t(0) << 32) | (9u << 16) | 16u, 7));
  rig.bridge->run_service_pass();
  rig.sockets->take_sent();
  const std::vector<float> block = ramp(64, 32, 0.1f);
  ASSERT_TRUE(rig.bridge->push_audio(block.data(), 64, 32));
  rig.bridge->run_tx_pass();
  const auto sent = audio_only(rig.sockets->take_sent());
  // Channels 9 to 15 touch the slices 8 to 11 and 12 to 15. Slices are not trimmed, so channel 8
  // is sent too although it is outside the window. If the end were included, the slice at 16 would
  // follow as a third.
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(header_of(sent[0].bytes).first_channel, 8);
  EXPECT_EQ(header_of(sent[1].bytes).first_channel, 12);
  const SendWindow applied = SendWindow::from_word(rig.bridge->applied_window().word);
  EXPECT_EQ(applied.server_tag, 7);
  EXPECT_TRUE(rig.bridge->applied_window().valid);
}

TEST(BridgeTransmit, ABlocksDatagramsGoToTheSystemTogetherWithTheBytesThePacketizerMakes) {
  BridgeRig rig;
  ASSERT_TRUE(rig.bridge->start(BridgeRig::config(80)));
  rig.sockets->take_sent();
  const std::vector<float> block = ramp(64, 80, 0.1f);
  ASSERT_TRUE(rig.bridge->push_audio(block.data(), 64, 80));
  rig.bridge->run_tx_pass();
  // 80 channels at 4 per datagram make 20 datagrams, handed over in a single call.
  EXPECT_EQ(rig.sockets->batch_sizes(), std::vector<size_t>{20});
  const auto sent = audio_only(rig.sockets->take_sent());
  std::vector<std::vector<uint8_t>> expected;
  // Fields not set here keep their defaults. The comparison covers whole datagrams, so those
  // defaults have to agree with the header the bridge writes for its first block.
  AudioBlockSource source;
  source.samples = block.data();
  source.magic = kAudioMagicKel2;
  source.total_channels = 80;
  source.frames = 64;
  source.mtu = 1500;
  source.sample_rate = 48000;
  std::vector<uint8_t> buffer(kDatagramBufferSize);
  // The bytes are copied inside the callback, so expected does not depend on what happens to
  // buffer later.
  packetize_audio(source, buffer.data(), buffer.size(),
                  [&](const uint8_t* d, size_t n, uint16_t, uint16_t) { expected.emplace_back(d, d + n); });
  ASSERT_EQ(sent.size(), expected.size());
  for (size_t i = 0; i < sent.size(); ++i) EXPECT_EQ(sent[i].bytes, expected[i]) << "datagram " << i;
  EXPECT_EQ(rig.bridge->counters().tx_packets, 20u);
}

TEST(BridgeTransmit, ADatagramTheSystemRefusesCountsOneSendErrorAndTheRestOfTheBlockStillGoes) {
  BridgeRig rig;
  ASSERT_TRUE(rig.bridge->start(BridgeRig::config(80)));
  rig.sockets->take_sent();
  // Indices start at 0 and the block is the first thing batched, so index 3 is the fourth slice,
  // which begins at channel 12.
  rig.sockets->refuse_batched_index = 3;
  const std::vector<float> block = ramp(64, 80, 0.1f);
  ASSERT_TRUE(rig.bridge->push_audio(block.data(), 64, 80));
  rig.bridge->run_tx_pass();
  const auto sent = audio_only(rig.sockets->take_sent());
  ASSERT_EQ(sent.size(), 19u);
  std::vector<uint16_t> firsts;
  for (const auto& d : sent) firsts.push_back(header_of(d.bytes).first_channel);
  EXPECT_EQ(firsts[2], 8);
  EXPECT_EQ(firsts[3], 16);  // the slice at channel 12 was refused
  // The first call accepts 0 to 2 and returns 3. The bridge steps over the refused datagram and
  // offers the remaining 20 - 3 - 1 = 16 in a second call; stopping there or offering the refused
  // one again would give other sizes.
  EXPECT_EQ(rig.sockets->batch_sizes(), (std::vector<size_t>{20, 16}));
  EXPECT_EQ(rig.bridge->counters().tx_packets, 19u);
  EXPECT_EQ(rig.bridge->counters().send_errors, 1u);
}

TEST(BridgeTransmit, TransmitPassDoesNotAllocate) {
  BridgeRig rig;
  ASSERT_TRUE(rig.bridge->start(BridgeRig::config(80)));
  // Recording copies each datagram into a vector, and those allocations would be counted against
  // the bridge.
  rig.sockets->record = false;
  const std::vector<float> block = ramp(64, 80, 0.1f);
  ASSERT_TRUE(rig.bridge->push_audio(block.data(), 64, 80));
  // One block goes through before the counter exists, so set-up done on first use is not counted.
  rig.bridge->run_tx_pass();
  test::AllocationCounter counter;
  for (int i = 0; i < 10; ++i) {
    ASSERT_TRUE(rig.bridge->push_audio(block.data(), 64, 80));
    rig.bridge->run_tx_pass();
  }
  rig.bridge->run_tx_pass();  // an empty ring: the bounded wait
  EXPECT_EQ(counter.count(), 0u);
  // The warm-up block and the ten counted ones, at 20 datagrams each.
  EXPECT_EQ(rig.bridge->counters().tx_packets, 11u * 20);
}

TEST(BridgeStatusSchedule, StatusAtStartThenEveryFiveSecondsAndOnDemand) {
  BridgeRig rig;
  ASSERT_TRUE(rig.bridge->start(BridgeRig::config(8)));
  // take_sent empties the record, so each call counts the statuses since the call before. Calling
  // it twice in a row would give 0 the second time.
  auto statuses = [&] {
    size_t n = 0;
    for (const auto& d : rig.sockets->take_sent()) n += test::is_status(d.bytes) ? 1 : 0;
    return n;
  };
  EXPECT_EQ(statuses(), 1u);
  rig.bridge->run_service_pass();
  EXPECT_EQ(statuses(), 0u);
  // Stops one millisecond short of five seconds. The next step lands on exactly five seconds after
  // start, which must already be enough.
  rig.clock.advance_ns(4'999'000'000ull);
  rig.bridge->run_service_pass();
  EXPECT_EQ(statuses(), 0u);
  rig.clock.advance_ns(1'000'000ull);
  rig.bridge->run_service_pass();
  EXPECT_EQ(statuses(), 1u);
  // A new client makes a status due at the next pass although the clock has not moved. The pass
  // after that sends none, so the request is used up by one status.
  rig.bridge->add_client(42, "com.example.app", 9);
  rig.bridge->run_service_pass();
  EXPECT_EQ(statuses(), 1u);
  rig.bridge->run_service_pass();
  EXPECT_EQ(statuses(), 0u);
}

TEST(BridgeStatusSchedule, StatusCarriesTheBridgeState) {
  BridgeRig rig;
  ASSERT_TRUE(rig.bridge->start(BridgeRig::config(8)));
  std::vector<float> in(64 * 8, 0.0f);
  rig.from_server(test::audio_datagram(1, 8, 64, in));
  ASSERT_TRUE(rig.bridge->pull_audio(in.data(), 64, 8));
  // The input flag covers reads since the last status was built. The pull above sets it here, and
  // the second build at the end, with no pull between, shows the goodbye flag alone.
  const NodeStatusDatagram s = rig.bridge->build_status(false);
  EXPECT_EQ(s.flags, kNodeStatusFlagInputRead);
  EXPECT_EQ(s.channel_count.load(), 8u);
  EXPECT_EQ(s.receive_port.load(), 6131);
  EXPECT_EQ(s.rx_target_ms.load(), 1);
  // One bit per channel: eight channels fill the first byte and leave the next one zero.
  EXPECT_EQ(s.hot_bitmap[0], 0xFF);
  EXPECT_EQ(s.hot_bitmap[1], 0x00);
  EXPECT_EQ(s.version.load(), 8u);  // a uid file was created
  EXPECT_EQ(rig.bridge->build_status(true).flags, kNodeStatusFlagGoodbye);  // no read since
}

struct ChoiceCase {
  const char* name;
  CurrentTarget current;
  std::vector<TargetCandidate> candidates;
  TargetChoice expected;
};

class TargetChoiceTable : public ::testing::TestWithParam<ChoiceCase> {};

TEST_P(TargetChoiceTable, PicksTheNextWiredServer) {
  const ChoiceCase& c = GetParam();
  // 6130 is the default port, used for a candidate whose own port is 0. When nothing changes, the
  // expected result has an empty address and port 0.
  const TargetChoice r = choose_server(c.current, c.candidates, 6130);
  EXPECT_EQ(r.changed, c.expected.changed) << c.name;
  EXPECT_EQ(r.ip, c.expected.ip) << c.name;
  EXPECT_EQ(r.port, c.expected.port) << c.name;
}

// Loopback is listed second on purpose: being picked first then shows a preference and not mere
// list order.
const std::vector<TargetCandidate> kTwo = {{"10.0.0.5", 0, false}, {"127.0.0.1", 0, false}};

// The three flags after the current address mean, as the case names tell, that the address was
// given, that data is arriving and that a switch was recent. Each one alone keeps the current
// server. The last field of a candidate marks it as wireless, which rules it out.
INSTANTIATE_TEST_SUITE_P(
    Table, TargetChoiceTable,
    ::testing::Values(ChoiceCase{"loopback first", {"0.0.0.0", false, false, false}, kTwo, {true, "127.0.0.1", 6130}},
                      ChoiceCase{"then the next", {"127.0.0.1", false, false, false}, kTwo, {true, "10.0.0.5", 6130}},
                      ChoiceCase{"wraps", {"10.0.0.5", false, false, false}, kTwo, {true, "127.0.0.1", 6130}},
                      ChoiceCase{"given", {"0.0.0.0", true, false, false}, kTwo, {false, "", 0}},
                      ChoiceCase{"receiving", {"0.0.0.0", false, true, false}, kTwo, {false, "", 0}},
                      ChoiceCase{"recent switch", {"0.0.0.0", false, false, true}, kTwo, {false, "", 0}},
                      ChoiceCase{"wireless only", {"0.0.0.0", false, false, false}, {{"192.168.77.5", 0, true}},
                                 {false, "", 0}},
                      ChoiceCase{"only the current", {"10.0.0.5", false, false, false}, {{"10.0.0.5", 0, false}},
                                 {false, "", 0}},
                      ChoiceCase{"none", {"0.0.0.0", false, false, false}, {}, {false, "", 0}}));

// Kind 1 is accepted as a server by the bridge; the cycling test below uses kind 2 for a peer that
// must be passed over.
BeaconPeer server_peer(const char* name, const char* ip, uint8_t kind = 1) {
  BeaconPeer p;
  p.name = name;
  p.ip = ip;
  p.kind = kind;
  return p;
}

TEST(BridgeTargetSelection, CyclesThroughSilentServersOncePerSecondWithAStatusAfterEachSwitch) {
  BridgeRig rig(true);
  // Only a and b can be chosen: c has kind 2, and w has the address that the rig reports as
  // wireless.
  rig.peers = {server_peer("a", "10.0.0.5"), server_peer("b", "127.0.0.1"), server_peer("c", "10.0.0.7", 2),
               server_peer("w", "192.168.77.5")};
  ASSERT_TRUE(rig.bridge->start(BridgeRig::config(8, "auto")));
  rig.sockets->take_sent();
  rig.bridge->run_service_pass();
  EXPECT_EQ(rig.server().address, test::ipv4("127.0.0.1"));
  auto sent = rig.sockets->take_sent();
  // The switch sends exactly one datagram, a status addressed to the new server.
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_TRUE(test::is_status(sent[0].bytes));
  EXPECT_EQ(sent[0].peer.address, test::ipv4("127.0.0.1"));

  rig.clock.advance_ns(500'000'000ull);
  rig.bridge->run_service_pass();
  EXPECT_EQ(rig.server().address, test::ipv4("127.0.0.1"));
  rig.clock.advance_ns(500'000'000ull);
  rig.bridge->run_service_pass();
  EXPECT_EQ(rig.server().address, test::ipv4("10.0.0.5"));
  rig.clock.advance_ns(1'000'000'000ull);
  rig.bridge->run_service_pass();
  EXPECT_EQ(rig.server().address, test::ipv4("127.0.0.1"));
}

TEST(BridgeTargetSelection, DataFromTheTargetKeepsIt) {
  BridgeRig rig(true);
  rig.peers = {server_peer("a", "10.0.0.5"), server_peer("b", "127.0.0.1")};
  ASSERT_TRUE(rig.bridge->start(BridgeRig::config(8, "auto")));
  rig.bridge->run_service_pass();
  ASSERT_EQ(rig.server().address, test::ipv4("127.0.0.1"));
  for (int i = 0; i < 5; ++i) {
    rig.clock.advance_ns(1'000'000'000ull);
    // A control record is enough to count as data from the server; no audio is needed. It comes
    // after the clock has moved, so it is fresh when the pass looks. Without it each one-second
    // step would switch servers, as in the test above.
    rig.from_server(test::kerc(1, 0));
    rig.bridge->run_service_pass();
    EXPECT_EQ(rig.server().address, test::ipv4("127.0.0.1"));
  }
}

TEST(BridgeTargetSelection, ConfiguredServerIsNeverReplaced) {
  BridgeRig rig(true);
  rig.peers = {server_peer("a", "10.0.0.5")};
  BridgeConfig c = BridgeRig::config(8, "10.0.0.9");
  // This flag is what holds the target. Six silent seconds pass with another server on offer, and
  // even a direct call of select_target returns false.
  c.server_address_given = true;
  ASSERT_TRUE(rig.bridge->start(c));
  for (int i = 0; i < 3; ++i) {
    rig.clock.advance_ns(2'000'000'000ull);
    rig.bridge->run_service_pass();
  }
  EXPECT_EQ(rig.server().address, test::ipv4("10.0.0.9"));
  EXPECT_FALSE(rig.bridge->select_target("discovery"));
}

TEST(BridgeThreads, ConcurrentStreamingThroughAllThreadsStopsCleanly) {
  BridgeRig rig(false, true);
  // Thousands of datagrams may pass here and only the counters are read, so they are not kept.
  rig.sockets->record = false;
  // The bridge's own audio comes back as its input, which gives the receive thread work without a
  // second sender.
  rig.sockets->loopback = true;
  ASSERT_TRUE(rig.bridge->start(BridgeRig::config(8)));
  std::vector<float> out(64 * 8);
  std::vector<float> in(64 * 8);
  for (size_t i = 0; i < in.size(); ++i) in[i] = float(i) * 1e-3f;
  // Client changes, commands and telemetry run beside the audio calls, so that they meet the
  // bridge's threads in many different orders.
  std::thread control([&] {
    for (int i = 0; i < 50; ++i) {
      rig.bridge->add_client(1000 + i, "app", uint32_t(i));
      rig.bridge->handle_ipc_command(i % 2 ? "set_port 6130" : "reset");
      (void)rig.bridge->collect_telemetry();
      std::this_thread::sleep_for(std::chrono::microseconds(300));
    }
  });
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  // Runs at least 400 cycles and then on until something has been received, since the receive
  // thread may start late. The deadline ends the test if nothing ever arrives.
  for (int cycle = 0; cycle < 400 || rig.bridge->counters().rx_packets == 0; ++cycle) {
    ASSERT_LT(std::chrono::steady_clock::now(), deadline);
    ASSERT_TRUE(rig.bridge->push_audio(in.data(), 64, 8));
    ASSERT_TRUE(rig.bridge->pull_audio(out.data(), 64, 8));
    if (cycle % 100 == 0) rig.bridge->set_send_window(0, 7);
    std::this_thread::sleep_for(std::chrono::microseconds(100));
  }
  // Joined before stop, so the control thread makes no more calls once the bridge is shutting
  // down.
  control.join();
  rig.bridge->stop();
  EXPECT_FALSE(rig.bridge->running());
  EXPECT_GT(rig.bridge->counters().tx_packets, 0u);
  EXPECT_GT(rig.bridge->counters().rx_packets, 0u);
}

// The IO side pushes one block at a time (sometimes two) and waits until the transmit thread has
// sent it, so the transmit thread is nearly always waiting when a push comes: every block goes out
// once, in order.
TEST(BridgeThreads, BlocksPushedToAWaitingTransmitThreadAllGoOutInOrder) {
  BridgeRig rig(false, true);
  ASSERT_TRUE(rig.bridge->start(BridgeRig::config(8)));
  const std::vector<float> block = ramp(64, 8, 0.1f);
  constexpr uint32_t kBlocks = 600;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  uint32_t pushed = 0;
  while (pushed < kBlocks) {
    // Two blocks are pushed whenever the count so far leaves 3 on division by 7, as at 3, 10 and
    // 598. The last pair takes 598 to exactly 600. A kBlocks that leaves 4, such as 599, would be
    // overshot by one and fail the size check below.
    const uint32_t burst = pushed % 7 == 3 ? 2 : 1;
    for (uint32_t i = 0; i < burst; ++i) ASSERT_TRUE(rig.bridge->push_audio(block.data(), 64, 8));
    pushed += burst;
    // Eight channels make two datagrams per block, so the wait ends once every block pushed so far
    // has been sent.
    while (rig.bridge->counters().tx_packets < uint64_t(pushed) * 2) {
      ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "block " << pushed << " did not go out";
      std::this_thread::yield();
    }
  }
  // Stopped before the record is read, so no thread is still adding to it.
  rig.bridge->stop();
  const auto sent = audio_only(rig.sockets->take_sent());
  ASSERT_EQ(sent.size(), size_t(kBlocks) * 2);
  for (size_t k = 0; k < sent.size(); ++k) {
    const AudioDatagramHeader h = header_of(sent[k].bytes);
    // k / 2 is the block and k % 2 the slice within it: k = 5 must be sequence 2 with first
    // channel 4. A lost, repeated or swapped datagram breaks the pattern from that point on.
    ASSERT_EQ(h.sequence, uint32_t(k / 2)) << k;
    ASSERT_EQ(h.first_channel, 4 * (k % 2)) << k;
  }
  EXPECT_EQ(rig.bridge->counters().tx_underruns, 0u);
}

TEST(BridgeIpc, SetPortAndResetMoveTheServerPort) {
  BridgeRig rig;
  ASSERT_TRUE(rig.bridge->start(BridgeRig::config(8)));
  rig.bridge->handle_ipc_command("set_port 6140");
  EXPECT_EQ(rig.bridge->server_endpoint().port, 6140);
  EXPECT_EQ(rig.bridge->collect_telemetry().server_port, 6140);
  // Above 65535, the largest port, so the command must leave the port alone. Cut to 16 bits it
  // would have become 4464.
  rig.bridge->handle_ipc_command("set_port 70000");
  EXPECT_EQ(rig.bridge->server_endpoint().port, 6140);
  // Goes back to the port the bridge was started with, not to the one set before the refused
  // command.
  rig.bridge->handle_ipc_command("reset");
  EXPECT_EQ(rig.bridge->server_endpoint().port, 6130);
  const DriverTelemetry t = rig.bridge->collect_telemetry();
  EXPECT_EQ(t.server_ip, "127.0.0.1");
  EXPECT_EQ(t.channels, 8u);
  EXPECT_EQ(t.frames_per_packet, 64u);
  EXPECT_EQ(t.jitter_buffer_size, 5u);
}

}  // namespace
}  // namespace kel::driver
