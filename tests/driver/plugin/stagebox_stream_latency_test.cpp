// The stream latencies a stagebox device reports to the audio server, read through the plug-in's
// property interface while the device runs IO on its real UDP transport (driven without threads or
// sockets), and the notifications that tell the host when they change.
#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "driver/plugin/object_tree.h"
#include "driver/stagebox/stagebox_device.h"
#include "driver/stagebox/stagebox_registry.h"
#include "driver/stagebox/udp_stagebox_transport.h"
#include "tests/driver/plugin/plugin_fixture.h"
#include "tests/driver/stagebox/playout_fake_box.h"
#include "tests/driver/stagebox/transport_test_support.h"
#include "tests/support/captured_log.h"
#include "tests/support/fake_cancellable_wait.h"

namespace kel::driver {
namespace {

constexpr uint32_t kInputs = 18;
constexpr uint32_t kOutputs = 14;
constexpr uint32_t kCycle = 256;
constexpr uint32_t kBoxPacket = 64;
const StageboxObjectIds kSlot0 = StageboxObjectIds::for_slot(0);
const AudioObjectID kInputStream = kSlot0.input_stream;
const AudioObjectID kOutputStream = kSlot0.output_stream;

class StageboxStreamLatency : public test::InitializedPlugin {
 protected:
  void SetUp() override {
    InitializedPlugin::SetUp();
    StageboxRegistryCollaborators c;
    c.make_device = [this](size_t k, StageboxObjectIds ids) {
      auto t = net_.make("10.0.0.9", 6138, uint16_t(6134 + k));
      t->link().set_beacon_port(0);
      if (k == 0) transport_ = t.get();
      StageboxDeviceCollaborators dc;
      dc.log = &log_.log();
      dc.stop_wait = &stop_wait_;
      return std::make_unique<StageboxDevice>(k, ids, std::move(t), dc);
    };
    c.log = &log_.log();
    KelvaneDriver::instance().replace_registry(new StageboxRegistry(&host(), std::move(c)));
    device_ = KelvaneDriver::instance().registry()->device_at(0);
    ASSERT_NE(device_, nullptr);
    ASSERT_NE(transport_, nullptr);
  }
  void TearDown() override { KelvaneDriver::instance().replace_registry(new StageboxRegistry(&host())); }

  static uint32_t latency(AudioObjectID stream) {
    uint32_t frames = 0xFFFFFFFFu, size = 0;
    EXPECT_EQ(get(stream, kAudioStreamPropertyLatency, sizeof frames, &frames, &size), 0);
    EXPECT_EQ(size, sizeof frames);
    return frames;
  }
  static void tick() { KelvaneDriver::instance().registry()->tick(); }
  // The latency notifications the host received for object, one per address.
  static size_t latency_notifications(AudioObjectID object) {
    size_t n = 0;
    for (const auto& note : notifications())
      for (const auto& a : note.addresses)
        if (note.object == object && a.mSelector == kAudioStreamPropertyLatency) ++n;
    return n;
  }

  // IO cycles of kCycle frames, the box sending box_frames before each (the first cycle's extra fill
  // brings the playout up to its setpoint).
  void run_cycles(int cycles, uint32_t box_frames) {
    for (int i = 0; i < cycles; ++i) {
      if (box_frames) box_->send_frames(transport_->playout(), box_frames);
      device_->count_io_op();
      device_->read_input(in_.data(), kCycle, time_);
      device_->write_mix(out_.data(), kCycle, time_);
      time_ += kCycle;
      transport_->sender().turn();
      transport_->receiver().turn(false);
    }
  }
  void start_io() {
    ASSERT_EQ(device_->start_client(1), kAudioHardwareNoError);
    box_ = std::make_unique<test::FakeBox>(uint16_t(kInputs), uint16_t(kBoxPacket),
                                           transport_->playout().slice_channels());
    run_cycles(1, 0);     // the first cycle primes silently
    run_cycles(1, 1024);  // the box's first blocks fill the ring to its setpoint
    run_cycles(60, kCycle);
  }

  test::ManualRig net_ = test::lan_rig();
  test::CapturedLog log_;
  test::FakeCancellableWait stop_wait_;
  UdpStageboxTransport* transport_ = nullptr;
  StageboxDevice* device_ = nullptr;
  std::unique_ptr<test::FakeBox> box_;
  std::vector<float> in_ = std::vector<float>(size_t(kCycle) * kInputs);
  std::vector<float> out_ = std::vector<float>(size_t(kCycle) * kOutputs, 0.25f);
  double time_ = 0.0;
};

TEST_F(StageboxStreamLatency, InputReportsTheHeldSetpointPlusOnePacketDuringIo) {
  start_io();
  ASSERT_TRUE(device_->io_running());
  const StageboxInputPlayout& playout = transport_->playout();
  ASSERT_EQ(playout.packet_frames(), kBoxPacket);
  // A 256-frame quantum and the reserve mode's margin of four half quanta.
  ASSERT_EQ(playout.ring_setpoint(), 256u + 512u);
  EXPECT_EQ(latency(kInputStream), playout.ring_setpoint() + kBoxPacket);
  // 256-frame cycles fill whole 64-frame packets: nothing waits in the transmit ring.
  EXPECT_EQ(latency(kOutputStream), 0u);
  // The device itself and the main device's streams add nothing.
  uint32_t frames = 1, size = 0;
  EXPECT_EQ(get(kSlot0.device, kAudioDevicePropertyLatency, sizeof frames, &frames, &size), 0);
  EXPECT_EQ(frames, 0u);
  EXPECT_EQ(get(kSlot0.device, kAudioDevicePropertySafetyOffset, sizeof frames, &frames, &size), 0);
  EXPECT_EQ(frames, 0u);
  EXPECT_EQ(latency(kMainInputStreamId), 0u);
  EXPECT_EQ(latency(kMainOutputStreamId), 0u);
}

TEST_F(StageboxStreamLatency, BeforeIoTheInputReportsTheSetpointItWillStartFrom) {
  EXPECT_EQ(latency(kInputStream), 256u + 512u + kBoxPacket);
  // A larger IO buffer: a larger quantum and margin.
  ASSERT_EQ(device_->set_buffer_frames(512, false), kAudioHardwareNoError);
  EXPECT_EQ(latency(kInputStream), 512u + 1024u + kBoxPacket);
}

TEST_F(StageboxStreamLatency, GrownMarginRaisesTheInputLatencyAndTheMainQueueTickTellsTheHost) {
  start_io();
  tick();  // the first look only takes the latencies in
  EXPECT_EQ(latency_notifications(kInputStream), 0u);
  const uint32_t before = latency(kInputStream);
  const uint32_t setpoint_before = transport_->playout().ring_setpoint();

  // An underrun grows the margin on the IO thread; the IO path itself tells the host nothing.
  notifications().clear();
  transport_->playout().grow_margin();
  run_cycles(10, kCycle);
  const uint32_t setpoint = transport_->playout().ring_setpoint();
  ASSERT_GT(setpoint, setpoint_before);
  EXPECT_EQ(latency(kInputStream), setpoint + kBoxPacket);
  EXPECT_GT(latency(kInputStream), before);
  EXPECT_TRUE(notifications().empty());

  // The next tick of the main queue announces the input stream's latency, once.
  tick();
  EXPECT_EQ(latency_notifications(kInputStream), 1u);
  EXPECT_EQ(latency_notifications(kOutputStream), 0u);
  EXPECT_EQ(notifications().size(), 1u);
  EXPECT_TRUE(log_.has("Stagebox#0: stream latency in " + std::to_string(setpoint + kBoxPacket) + " out 0 frames"));
  tick();
  EXPECT_EQ(latency_notifications(kInputStream), 1u);
}

TEST_F(StageboxStreamLatency, InputReportsTheLevelHeldAboveTheSetpointAndTellsTheHostOnceItMovedByAPacket) {
  start_io();
  run_cycles(100, kCycle);  // long enough for the playout's smoothed level to hold
  tick();
  const uint32_t setpoint = transport_->playout().ring_setpoint();
  ASSERT_EQ(latency(kInputStream), setpoint + kBoxPacket);
  notifications().clear();

  // Two packets more than the cycles take: the ring holds them from now on, below its trim point.
  box_->send_frames(transport_->playout(), 2 * kBoxPacket);
  // A few cycles later the smoothed level has moved by less than a packet: the host reads it, but is
  // not called for it.
  run_cycles(10, kCycle);
  tick();
  EXPECT_EQ(latency_notifications(kInputStream), 0u);
  EXPECT_GT(latency(kInputStream), setpoint + kBoxPacket);
  EXPECT_LT(latency(kInputStream), setpoint + 2 * kBoxPacket);

  // Once it settles two packets above the setpoint, the host hears of it and reads what is held.
  run_cycles(600, kCycle);
  EXPECT_EQ(transport_->playout().ring_setpoint(), setpoint);
  EXPECT_EQ(transport_->playout_stats().trims, 0u);
  const uint32_t held = setpoint + 2 * kBoxPacket + kBoxPacket;
  EXPECT_EQ(latency(kInputStream), held);
  tick();
  EXPECT_EQ(latency_notifications(kInputStream), 1u);
  EXPECT_EQ(latency_notifications(kOutputStream), 0u);
  EXPECT_TRUE(log_.has("Stagebox#0: stream latency in " + std::to_string(held) + " out 0 frames"));
  tick();
  EXPECT_EQ(latency_notifications(kInputStream), 1u);
}

}  // namespace
}  // namespace kel::driver
