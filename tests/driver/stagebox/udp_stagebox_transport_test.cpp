// The stagebox transport as a whole, driven turn by turn: fake sockets, a settable clock, no threads;
// every datagram it sends is captured through the send hook.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstring>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "common/telemetry/telemetry_snapshot.h"
#include "driver/stagebox/udp_stagebox_transport.h"
#include "tests/driver/stagebox/transport_test_helpers.h"
#include "tests/driver/stagebox/transport_test_support.h"
#include "tests/support/alloc_counter.h"

namespace kel::driver::udp_stagebox_transport_test {
namespace {

using namespace test;

TEST(UdpStageboxTransport, LatencyModeTellsItsSourceAndValue) {
  struct Case {
    const char* name;
    int file;  // -1 none, 0 reserve, 1 low
    int box;   // -1 no status, 0 status without latency byte, 1 reserve, 2 low
    // The high byte tells the source, 1 for the box and 2 for the file, and the low byte is 1 for
    // low latency and 0 for reserve. A file setting wins over the box: file low with box reserve
    // gives 0x201. Plain 0 means that neither is known.
    uint16_t expected;
  } cases[] = {
      {"nothing known", -1, -1, 0},     {"box low", -1, 2, 0x101},        {"box reserve", -1, 1, 0x100},
      {"old status", -1, 0, 0},         {"file low over box", 1, 1, 0x201}, {"file reserve", 0, 2, 0x200},
  };
  for (const Case& c : cases) {
    // A new rig for each case, so that no status or file setting carries over from the one before.
    ManualRig rig = lan_rig();
    auto t = rig.make();
    ASSERT_TRUE(t->start(48000, 256));
    if (c.box >= 0) {
      StageboxStatusContent s;
      s.data_port = 6138;
      s.low_latency = c.box == 2;
      std::vector<uint8_t> bytes = status_bytes(s);
      if (c.box == 0) bytes[4] = 17;  // version 17: no latency byte
      rig.sockets->deliver(bytes, kTransportBox);
      // No threads run here, so the delivered status has no effect until the receiver is given a
      // turn by hand.
      t->receiver().turn(false);
    }
    if (c.file >= 0) {
      // The file's choice is put in two places, the transport settings and the playout tuning, and
      // the case sets both to the same mode.
      t->tune([&](TransportSettings& s) { s.latency_mode_file = c.file == 1 ? 1 : 0; });
      t->playout().tuning().set_file_latency_mode(c.file == 1);
    }
    EXPECT_EQ(t->latency_mode(), c.expected) << c.name;
    t->stop();
  }
}

TEST(UdpStageboxTransport, PlayoutMarginFollowsQuantumAndHalfQuantaRules) {
  struct Case {
    const char* name;
    uint32_t rate;
    uint16_t packet_frames;
    uint32_t host;
    // Counts half quanta. 0 means no override, in which case the rows without a file mode, and the
    // file reserve row, come out at four halves, or two full quanta.
    uint32_t override_half;
    int file;  // -1 none, else low flag
    // The larger of the host IO size and the packet size, so 256 over 64 gives 256 and 32 under 64
    // gives 64. At 96000 it is at least 32, which lifts the pair of 16s.
    uint32_t quantum;
    // The quantum times the half quanta, divided by two: 256 * 3 / 2 = 384 with an override of
    // three or in file low mode, and 256 * 4 / 2 = 512 in reserve.
    uint32_t margin;
  } cases[] = {
      {"48k small IO", 48000, 16, 16, 0, -1, 16, 32},
      {"96k small IO is at least 32", 96000, 16, 16, 0, -1, 32, 64},
      {"IO above packets", 48000, 64, 256, 0, -1, 256, 512},
      {"packets above IO", 48000, 64, 32, 0, -1, 64, 128},
      {"override three half quanta", 48000, 64, 256, 3, -1, 256, 384},
      {"file low pair", 48000, 64, 256, 0, 1, 256, 384},
      {"file reserve pair", 48000, 64, 256, 0, 0, 256, 512},
  };
  for (const Case& c : cases) {
    ManualRig rig;
    auto t = rig.make();
    t->set_sample_rate(c.rate);
    t->playout().configure(18, c.packet_frames, 1500);
    t->playout().tuning().set_fw_margin_half_quanta(c.override_half);
    if (c.file >= 0) t->playout().tuning().set_file_latency_mode(c.file == 1);
    const PlayoutMargin m = t->playout_margin(c.host);
    EXPECT_EQ(m.quantum_frames, c.quantum) << c.name;
    EXPECT_EQ(m.margin_frames, c.margin) << c.name;
  }
}

TEST(UdpStageboxTransport, SameRateWithoutPendingResetTouchesNothing) {
  ManualRig rig;
  auto t = rig.make();
  // The generations serve as witnesses: a reset of the ring or a new playout configuration would
  // move them, so equal values show that the call left both alone.
  const uint64_t tx = t->sender().ring().generation();
  const uint64_t playout = t->playout().configure_generation();
  t->set_sample_rate(48000);
  EXPECT_EQ(t->sender().ring().generation(), tx);
  EXPECT_EQ(t->playout().configure_generation(), playout);
  t->set_sample_rate(96000);
  // A real change of rate resets the send ring exactly once, while the playout may be configured
  // more than once and is just required to have moved on.
  EXPECT_EQ(t->sender().ring().generation(), tx + 1);
  EXPECT_GT(t->playout().configure_generation(), playout);
  EXPECT_EQ(t->playout().tuning().sample_rate(), 96000u);
}

TEST(UdpStageboxTransport, AudioPathsAndLoopTurnsAllocateNothing) {
  ManualRig rig = lan_rig();
  auto t = rig.make();
  StageboxOutputGain gain;
  gain.volume_scalar = 0.5f;
  t->set_output_gain(&gain);
  ASSERT_TRUE(t->start(48000, 256));
  t->set_claim(true);
  SendCapture capture;
  // The capture sits in the send path during the measured section, and only its count is read
  // afterwards.
  capture.count_only(true);
  // One turn of each loop before counting, so that work belonging to the first turn after the
  // start stays out of the measurement.
  t->sender().turn();
  t->receiver().turn(false);
  // The datagrams and sample blocks are vectors and allocate when built, so all of them are
  // prepared before the counter exists.
  for (uint32_t i = 0; i < 64; ++i) rig.sockets->deliver(audio_bytes(i, 18, 16, 48000), kTransportBox);
  rig.sockets->deliver(status_bytes(owned_by(kTransportHost, 6134, 2, t->claims().host_uid())), kTransportBox);
  rig.sockets->deliver(control_bytes(14, 1), kTransportBox);
  auto block = frames_of(32, 14);
  std::vector<float> in(256 * 18);
  // The clock does not move by itself; stepping it a full second lets work that waits for time to
  // pass fall into the measured turns.
  rig.clock->advance_ms(1000);

  test::AllocationCounter counter;
  for (int i = 0; i < 4; ++i) ASSERT_EQ(t->write_frames(block.data(), 32, 14), 32u);
  t->fill_output_gap(64, 14);
  t->sender().turn();
  for (int i = 0; i < 10; ++i) t->receiver().turn(false);
  t->read_frames(in.data(), 256, 18);
  t->note_input_gap(256);
  t->note_io_cycle_frames(256);
  // Read before the checks below, so that what they do cannot add to the count.
  EXPECT_EQ(counter.count(), 0u);
  // Guards against an empty measurement: datagrams did go out, and the status queued after the
  // warm-up turns was handled, since it is what made this host the owner.
  EXPECT_GT(capture.count(), 4u);
  EXPECT_EQ(t->return_state(), ReturnState::Owner);
}

TEST(UdpStageboxTransport, ClockCorrectionIsZeroAndInvalidWithoutMeasurements) {
  ManualRig rig;
  auto t = rig.make();
  EXPECT_EQ(t->clock_correction_ppb(), 0.0);
  EXPECT_FALSE(t->clock_correction_valid());
  EXPECT_EQ(t->packet_frames(), 32u);
  // A packet size of 0 is ignored and the previous 32 stays in force, whereas 64 is taken over.
  t->set_packet_frames(0);
  EXPECT_EQ(t->packet_frames(), 32u);
  t->set_packet_frames(64);
  EXPECT_EQ(t->packet_frames(), 64u);
}

}  // namespace
}  // namespace kel::driver::udp_stagebox_transport_test
