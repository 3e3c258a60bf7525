// The transport's own threads on a socket layer without sockets: the IO thread's hand-off of each
// written block to the transmit thread.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <thread>
#include <vector>

#include "common/wire/audio_datagram.h"
#include "driver/stagebox/udp_stagebox_transport.h"
#include "tests/driver/stagebox/transport_test_support.h"

namespace kel::driver {
namespace {

using Clock = std::chrono::steady_clock;

// The IO thread writes one 64-frame block at a time and waits until its four datagrams are sent;
// every other block follows at once (the sender may be between its turn and its sleep), the others
// after a pause that lets it fall asleep. A lost wake-up would leave a block queued until the
// sender's 20 ms idle wait runs out; a stall, for good.
TEST(UdpStageboxTransportThreads, EveryWrittenBlockLeavesWithoutWaitingOutTheIdleWait) {
  constexpr int kBlocks = 1500;
  constexpr uint32_t kOutputs = 14;
  constexpr uint32_t kFrames = 64;
  constexpr uint64_t kDatagramsPerBlock = 4;  // 14 channels of 64 frames at MTU 1500
  test::SendCapture capture;
  capture.count_only(true);
  StageboxTransportCollaborators c;
  c.sockets = std::make_shared<test::IdleSocketLayer>();
  UdpStageboxTransport t("10.0.0.9", 6138, 6134, c);
  t.link().set_beacon_port(0);
  t.set_packet_frames(kFrames);
  ASSERT_TRUE(t.start(48000, kFrames));
  t.set_claim(true);

  std::vector<float> block(size_t(kFrames) * kOutputs, 0.125f);
  std::vector<int64_t> latencies_us;
  for (int i = 0; i < kBlocks; ++i) {
    const uint64_t before = t.sender().counters().datagrams_sent;
    const auto t0 = Clock::now();
    ASSERT_EQ(t.write_frames(block.data(), kFrames, kOutputs), kFrames);
    while (t.sender().counters().datagrams_sent < before + kDatagramsPerBlock) {
      ASSERT_LT(Clock::now() - t0, std::chrono::seconds(2)) << "block " << i << " was never sent";
      std::this_thread::yield();
    }
    latencies_us.push_back(std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - t0).count());
    if (i % 2 == 1) std::this_thread::sleep_for(std::chrono::microseconds(200 + 37 * (i % 7)));
  }
  t.stop();
  std::sort(latencies_us.begin(), latencies_us.end());
  EXPECT_LT(latencies_us[latencies_us.size() / 2], 10'000) << "blocks waited for the idle wait to run out";
  EXPECT_EQ(t.sender().counters().frame_drops, 0u);
  // One post at most per block: none while the sender was still awake.
  EXPECT_LE(t.sender().wake_posts(), uint64_t(kBlocks) + 2);
}

// The IO thread writes 256-frame cycles at their real pace, so the sender has learned the pace and
// naps until just after each write is due; right after the last write the control side asks for
// what is written to be sent. The answer comes only once every packet of that write has left and is
// counted, not when the sender's nap would have ended.
TEST(UdpStageboxTransportThreads, SendingWhatIsWrittenReturnsOnceTheLastWriteHasLeft) {
  constexpr uint32_t kOutputs = 14;
  constexpr uint32_t kCycle = 256;
  constexpr uint32_t kPacket = 64;
  test::SendCapture capture;
  StageboxTransportCollaborators c;
  c.sockets = std::make_shared<test::IdleSocketLayer>();
  UdpStageboxTransport t("10.0.0.9", 6138, 6134, c);
  t.link().set_beacon_port(0);
  t.set_packet_frames(kPacket);
  t.set_host_buffer_frames(kCycle);
  ASSERT_TRUE(t.start(48000, kCycle));
  t.set_claim(true);

  std::vector<float> block(size_t(kCycle) * kOutputs, 0.125f);
  const auto period = std::chrono::nanoseconds(uint64_t(kCycle) * 1'000'000'000ull / 48000);
  uint64_t sent_before = 0;
  for (int round = 0; round < 4; ++round) {
    SCOPED_TRACE(round);
    const int cycles = 20 + round;
    auto due = Clock::now();
    for (int i = 0; i < cycles; ++i) {
      std::this_thread::sleep_until(due);
      due += period;
      ASSERT_EQ(t.write_frames(block.data(), kCycle, kOutputs), kCycle);
    }
    ASSERT_TRUE(t.send_written_output(2'000'000'000));
    const uint64_t sent = t.sender().counters().datagrams_sent;
    uint64_t audio = 0;
    for (const test::Sent& s : capture.take()) {
      AudioDatagram view;
      if (parse_audio_datagram(s.bytes.data(), s.bytes.size(), &view) == AudioParseStatus::Ok) ++audio;
    }
    EXPECT_EQ(t.sender().ring().fill_samples(), 0u);
    EXPECT_EQ(audio, sent - sent_before);
    // 14 channels of 64 frames at MTU 1500 go in 4 datagrams.
    EXPECT_EQ(sent - sent_before, uint64_t(cycles) * (kCycle / kPacket) * 4);
    sent_before = sent;
  }
  t.stop();
}

}  // namespace
}  // namespace kel::driver
