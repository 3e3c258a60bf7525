// A stagebox device on its UDP transport's own threads (sends through the test hook, no sockets):
// what the device publishes as its IO stops against what actually left.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <thread>
#include <vector>

#include "common/wire/audio_datagram.h"
#include "driver/stagebox/stagebox_device.h"
#include "driver/stagebox/udp_stagebox_transport.h"
#include "tests/driver/stagebox/stats_device_rig.h"
#include "tests/driver/stagebox/transport_test_support.h"
#include "tests/support/wait_for.h"

namespace kel::driver {
namespace {

using Clock = std::chrono::steady_clock;

constexpr uint32_t kFrames = 256;
constexpr uint32_t kOutputs = 14;

// The audio datagrams among those sent so far.
uint64_t audio_datagrams(test::SendCapture& capture, uint64_t& seen) {
  for (const test::Sent& s : capture.take()) {
    if (s.bytes.size() < kAudioHeaderSize) continue;
    AudioDatagram view;
    if (parse_audio_datagram(s.bytes.data(), s.bytes.size(), &view) == AudioParseStatus::Ok) ++seen;
  }
  return seen;
}

// What one IO session and its stop came to.
struct StopCounts {
  uint64_t published = 0;  // the count of datagrams sent on the page the stop published
  uint64_t sent = 0;       // the sender's count once the written packets have left
  uint64_t received = 0;   // the audio datagrams that left
};

// The host's IO thread writes cycles at their real pace and stops right after a write, as the audio
// server stops IO after its last cycle. With late_by, the transmit thread's first audio datagram
// after the last cycle was written keeps it that long, as a thread the system runs late would be.
void run_and_stop(test::SendCapture& capture, int cycles, std::chrono::milliseconds late_by, StopCounts* counts) {
  StageboxTransportCollaborators c;
  c.sockets = std::make_shared<test::IdleSocketLayer>();
  auto owned = std::make_unique<UdpStageboxTransport>("10.0.0.9", 6138, 6134, c);
  UdpStageboxTransport& t = *owned;
  t.link().set_beacon_port(0);
  test::StatsDeviceRig rig(0, std::move(owned));
  StageboxDevice& d = *rig.device;
  ASSERT_EQ(d.set_buffer_frames(kFrames, false), kAudioHardwareNoError);
  ASSERT_EQ(d.start_client(1), kAudioHardwareNoError);
  ASSERT_EQ(d.outputs(), kOutputs);

  std::vector<float> out(size_t(kFrames) * kOutputs, 0.125f);
  const auto period = std::chrono::nanoseconds(uint64_t(kFrames) * 1'000'000'000ull / 48000);
  auto due = Clock::now();
  double time = 0.0;
  for (int i = 0; i < cycles; ++i) {
    std::this_thread::sleep_until(due);
    due += period;
    if (i == cycles - 1 && late_by.count() != 0) capture.hold_next_audio(late_by);
    d.count_io_op();
    d.write_mix(out.data(), kFrames, time);
    time += kFrames;
  }
  d.stop_client(1);
  counts->published = rig.read_page().tx_slices_sent;

  // Whatever the transmit thread still had of the written packets leaves before this looks.
  const uint32_t packet_samples = t.packet_frames() * kOutputs;
  ASSERT_TRUE(test::wait_for([&] { return t.sender().ring().fill_samples() < packet_samples && t.sender().asleep(); },
                             std::chrono::milliseconds(2000), std::chrono::milliseconds(1)));
  uint64_t received = 0;
  counts->received = audio_datagrams(capture, received);
  counts->sent = t.sender().counters().datagrams_sent;
}

// The count of datagrams sent that the device publishes as its IO stops is its last word (nothing
// more leaves until IO starts again), so it must already hold the last cycle's packets: a
// publication that ran ahead of the transmit thread's last send would be short of what the box
// receives. Several rounds, each ending at another point of the sender's turn.
TEST(StageboxDeviceStopThreads, SentCountPublishedAtStopHoldsTheLastCyclesPackets) {
  test::SendCapture capture;
  constexpr int kRounds = 4;
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE(round);
    StopCounts counts;
    ASSERT_NO_FATAL_FAILURE(run_and_stop(capture, 24 + round, std::chrono::milliseconds(0), &counts));
    EXPECT_GT(counts.published, 0u);
    EXPECT_EQ(counts.published, counts.sent);
    EXPECT_EQ(counts.published, counts.received);
  }
}

// A loaded host runs the transmit thread late, here by several IO cycles: the stop waits for its
// last send rather than publishing a count short of the last cycles' packets.
TEST(StageboxDeviceStopThreads, SentCountPublishedAtStopWaitsForATransmitThreadRunLate) {
  constexpr auto kLate = std::chrono::milliseconds(30);
  static_assert(uint64_t(std::chrono::nanoseconds(kLate).count()) < StageboxDevice::kStopSendWaitNs / 2);
  test::SendCapture capture;
  StopCounts counts;
  ASSERT_NO_FATAL_FAILURE(run_and_stop(capture, 24, kLate, &counts));
  EXPECT_GT(counts.published, 0u);
  EXPECT_EQ(counts.published, counts.sent);
  EXPECT_EQ(counts.published, counts.received);
}

}  // namespace
}  // namespace kel::driver
