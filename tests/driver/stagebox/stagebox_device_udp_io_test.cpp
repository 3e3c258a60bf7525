// The stagebox device's IO cycle on its real UDP transport (driven without threads or sockets): the
// whole real-time path from the device's read and write calls through the input playout, the output
// gain ramp, the gap concealer and the transmit ring to the transmit and receive turns.
#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "driver/stagebox/stagebox_device.h"
#include "driver/stagebox/udp_stagebox_transport.h"
#include "tests/driver/stagebox/playout_fake_box.h"
#include "tests/driver/stagebox/transport_test_support.h"
#include "tests/support/alloc_counter.h"
#include "tests/support/captured_log.h"
#include "tests/support/fake_cancellable_wait.h"

namespace kel::driver {
namespace {

constexpr uint32_t kUdpIoIn = 18;
constexpr uint32_t kUdpIoOut = 14;

struct UdpDeviceRig {
  test::ManualRig net;
  test::CapturedLog log;
  test::FakeCancellableWait stop_wait;
  UdpStageboxTransport* transport = nullptr;
  std::unique_ptr<StageboxDevice> device;

  UdpDeviceRig() {
    auto t = net.make("10.0.0.9", 6138, 6134);
    transport = t.get();
    transport->link().set_beacon_port(0);
    StageboxDeviceCollaborators c;
    c.log = &log.log();
    c.stop_wait = &stop_wait;
    device = std::make_unique<StageboxDevice>(0, StageboxObjectIds::for_slot(0), std::move(t), c);
  }
};

// Every real-time step of a running device, each taken many times inside one counter: steady cycles,
// a volume glide and a mute, skipped output and input cycles (gap fill, host skip), a split cycle,
// a short input read (fade out, underrun, fade in), a new IO size adopted by the write path (packet
// frames and host buffer changed from the IO thread), and the transmit and receive turns between.
TEST(StageboxDeviceUdpIo, WholeIoCycleOnTheUdpTransportAllocatesNothing) {
  UdpDeviceRig rig;
  ASSERT_EQ(rig.device->start_client(1), kAudioHardwareNoError);
  UdpStageboxTransport& t = *rig.transport;
  StageboxDevice& d = *rig.device;
  test::FakeBox box(uint16_t(kUdpIoIn), 64, t.playout().slice_channels());
  std::vector<float> in(1024 * kUdpIoIn);
  std::vector<float> out(1024 * kUdpIoOut, 0.25f);
  double time = 0.0;
  auto cycle = [&](uint32_t frames, uint64_t box_frames) {
    if (box_frames) box.send_frames(t.playout(), box_frames);
    d.count_io_op();
    d.read_input(in.data(), frames, time);
    d.write_mix(out.data(), frames, time);
    time += frames;
    t.sender().turn();
    t.receiver().turn(false);
  };
  // Warm-up outside the counter: the first IO cycle after start primes silently.
  cycle(256, 0);
  const uint64_t underruns_before = d.underruns();

  uint64_t allocations = 0;
  {
    test::AllocationCounter counter;
    for (int i = 0; i < 40; ++i) cycle(256, 256 + (i == 0 ? 768 : 0));
    d.gain().volume_scalar.store(0.5f);
    for (int i = 0; i < 20; ++i) cycle(256, 256);
    d.gain().mute.store(1);
    for (int i = 0; i < 20; ++i) cycle(256, 256);
    d.gain().mute.store(0);
    d.gain().volume_scalar.store(1.0f);
    time += 512.0;  // two cycles the audio server skipped
    for (int i = 0; i < 10; ++i) cycle(256, 256 + (i == 0 ? 512 : 0));
    // A split cycle: two calls with the same sample time.
    box.send_frames(t.playout(), 256);
    d.count_io_op();
    d.read_input(in.data(), 128, time);
    d.read_input(in.data(), 128, time);
    d.write_mix(out.data(), 128, time);
    d.write_mix(out.data(), 128, time);
    time += 256;
    // The box falls behind: a short read, then the refill.
    for (int i = 0; i < 6; ++i) cycle(256, 64);
    for (int i = 0; i < 20; ++i) cycle(256, 512);
    // The audio server moves to 512-frame cycles.
    for (int i = 0; i < 40; ++i) cycle(512, 512);
    allocations = counter.count();
  }
  EXPECT_EQ(allocations, 0u);
  EXPECT_GT(d.underruns(), underruns_before);
  EXPECT_EQ(d.buffer_frames(), 512u);
  EXPECT_EQ(d.output_cycles().skipped_frames(), 512u);
  EXPECT_EQ(d.input_cycles().skipped_frames(), 512u);
  EXPECT_GT(t.sender().counters().datagrams_sent, 0u);
}

}  // namespace
}  // namespace kel::driver
