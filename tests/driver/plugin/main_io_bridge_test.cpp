// The main device's IO path with a running network bridge (on stand-in sockets).
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "driver/plugin/activity_map.h"
#include "driver/plugin/io_counters.h"
#include "driver/plugin/io_trace_ring.h"
#include "driver/plugin/object_tree.h"
#include "tests/driver/bridge/bridge_test_rig.h"
#include "tests/driver/plugin/plugin_fixture.h"
#include "tests/support/alloc_counter.h"
#include "tests/support/captured_log.h"

namespace kel::driver {
namespace {

constexpr UInt32 kIoRead = kAudioServerPlugInIOOperationReadInput;
constexpr UInt32 kIoWrite = kAudioServerPlugInIOOperationWriteMix;

// Installs a two-channel bridge with fake sockets and a fake clock in the shared driver. Its
// threads are off, so the tests move data themselves: handle_datagram feeds input, run_tx_pass
// sends queued audio and run_service_pass handles pending requests.
class MainIoBridge : public test::InitializedPlugin {
 protected:
  void SetUp() override {
    InitializedPlugin::SetUp();
    test::CapturedLog earlier;  // what other tests left in the ring
    drain_io_trace(io_trace_ring(), earlier.log());
    NetworkBridgeCollaborators c;
    c.sockets = sockets_;
    c.clock = [this] { return clock_.now_ns(); };
    c.rx_depth_path = dir_.file("kel_rx_depth");
    c.node_uid_path = dir_.file("node_uid");
    c.driver_config_path = dir_.file("driver_config.json");
    c.serve_ipc = false;
    c.announce = false;
    c.ptp.ptp_disabled = [] { return true; };
    c.interface_table = [](bool) { return std::shared_ptr<const net::InterfaceTable>(); };
    c.threads = false;
    c.realtime = false;
    // The driver owns the bridge once replace_bridge has taken it, and nothing here deletes it.
    // The pointer is therefore good until TearDown installs the next bridge.
    bridge_ = new NetworkBridge(kel::driver::KelvaneDriver::instance().log(), c);
    kel::driver::KelvaneDriver::instance().replace_bridge(bridge_);
    BridgeConfig config = test::BridgeRig::config(2);
    ASSERT_TRUE(bridge_->start(config));
    // The active counts match the two channels of the bridge configuration, because the test
    // buffers hold frames * 2 samples.
    kel::driver::KelvaneDriver::instance().main_device().set_active_output_channels(2);
    kel::driver::KelvaneDriver::instance().main_device().set_active_input_channels(2);
    // Starting from zero makes the first operation of a test appear as IO[0], and a fresh activity
    // map puts the thousandth call where the tests expect it.
    io_counters().main_write.store(0);
    io_counters().main_read.store(0);
    activity_map() = ActivityMap{};
  }
  // The bridge's clock callback captures this fixture, so the bridge is replaced while the fixture
  // still exists. The channel counts then go back to the device's full width for later tests.
  void TearDown() override {
    kel::driver::KelvaneDriver::instance().replace_bridge(new NetworkBridge(kel::driver::KelvaneDriver::instance().log()));
    kel::driver::KelvaneDriver::instance().main_device().set_active_output_channels(kel::driver::KelvaneDriver::instance().main_device().output_channels());
    kel::driver::KelvaneDriver::instance().main_device().set_active_input_channels(kel::driver::KelvaneDriver::instance().main_device().input_channels());
  }

  static OSStatus do_io(UInt32 op, UInt32 frames, float* buffer) {
    return plugin_do_io_operation(driver_reference(), kMainDeviceId, kMainDeviceId, 3, op, frames, nullptr, buffer,
                                  nullptr);
  }
  // Empties the ring into log_ and counts the line among what has been captured so far in this
  // test. A second call therefore still finds lines that the first one drained.
  size_t traced(const std::string& line) {
    drain_io_trace(io_trace_ring(), log_.log());
    return log_.count(line);
  }

  test::FakeClock clock_;
  test::TempDir dir_;
  std::shared_ptr<test::FakeBridgeSocketLayer> sockets_ = std::make_shared<test::FakeBridgeSocketLayer>();
  NetworkBridge* bridge_ = nullptr;
  test::CapturedLog log_;
};

TEST_F(MainIoBridge, WriteMixReachesTheBridgeAndIsTraced) {
  std::vector<float> mix(64 * 2, 0.5f);
  ASSERT_EQ(do_io(kIoWrite, 64, mix.data()), 0);
  // Discards what starting the bridge has already sent, so the loop below sees the datagrams of
  // this pass.
  sockets_->take_sent();
  bridge_->run_tx_pass();
  size_t audio = 0;
  for (const auto& d : sockets_->take_sent()) {
    if (!test::is_audio(d.bytes)) continue;
    ++audio;
    // The samples begin 32 bytes into the datagram, and 64 frames of 2 channels make 128 floats.
    const float* p = reinterpret_cast<const float*>(d.bytes.data() + 32);
    for (size_t i = 0; i < 128; ++i) ASSERT_EQ(p[i], 0.5f);
  }
  EXPECT_EQ(audio, 1u);
  EXPECT_EQ(traced("TX hot(nch=2): 1,2"), 1u);
  EXPECT_EQ(traced("IO[0] WriteMix: OK (64 frames, 2 ch) peaks[0..7]=0.5000 0.5000 0.0000 0.0000 0.0000 0.0000 "
                   "0.0000 0.0000"),
            1u);
}

TEST_F(MainIoBridge, ReadInputIsFilledByTheBridgeAndTraced) {
  std::vector<float> incoming(64 * 2);
  // A rising ramp gives neighbouring samples different values, so swapped channels or a shifted
  // start would break the comparison.
  for (size_t i = 0; i < incoming.size(); ++i) incoming[i] = float(i) * 1e-3f;
  const auto d = test::audio_datagram(1, 2, 64, incoming);
  bridge_->handle_datagram(d.data(), d.size(), bridge_->server_endpoint(), 0);
  // The filler 9.0 does not occur in the ramp, which ends at 0.127, so a sample left unwritten
  // would be noticed.
  std::vector<float> input(64 * 2, 9.0f);
  ASSERT_EQ(do_io(kIoRead, 64, input.data()), 0);
  EXPECT_EQ(input, incoming);
  EXPECT_EQ(traced("IO[0] ReadInput: OK (64 frames)"), 1u);
  EXPECT_EQ(traced("RX hot(nch=2): 1,2"), 1u);
}

TEST_F(MainIoBridge, ReadInputThatTheBridgeCannotFillIsSilenced) {
  // With no active input channels the bridge has nothing it can deliver, which forces the failure
  // branch.
  kel::driver::KelvaneDriver::instance().main_device().set_active_input_channels(0);
  std::vector<float> input(64 * 2, 9.0f);
  ASSERT_EQ(do_io(kIoRead, 64, input.data()), 0);
  EXPECT_EQ(traced("IO[0] ReadInput: pull_audio failed, silence (64 frames)"), 1u);
  EXPECT_EQ(input[0], 9.0f);  // zero channels: nothing of the buffer is the bridge's
}

TEST_F(MainIoBridge, ActivityIsPublishedEveryThousandWriteMixCalls) {
  std::vector<float> mix(64 * 2, 0.0f);
  // Signal goes to the second channel alone, so publishing must turn index 0 off and keep index 1
  // on.
  for (size_t f = 0; f < 64; ++f) mix[f * 2 + 1] = 0.25f;
  for (int i = 0; i < 999; ++i) ASSERT_EQ(do_io(kIoWrite, 64, mix.data()), 0);
  EXPECT_EQ(bridge_->hot_channel(0), 1);  // still what start set
  // Cleared after 999 calls, so a dirty flag seen later comes from the thousandth.
  bridge_->clear_status_dirty();
  ASSERT_EQ(do_io(kIoWrite, 64, mix.data()), 0);
  EXPECT_EQ(bridge_->hot_channel(0), 0);
  EXPECT_EQ(bridge_->hot_channel(1), 1);
  EXPECT_TRUE(bridge_->status_dirty());
  const SendWindow w = SendWindow::from_word(bridge_->send_window().word);
  // Window bounds count from zero. The window still starts at 0 although that channel is silent,
  // and ends at the last active channel.
  EXPECT_EQ(w.first, 0);
  EXPECT_EQ(w.last, 1);
}

TEST_F(MainIoBridge, RateChangeFromTheServerRestartsTheBridgeAtTheNewRate) {
  kel::driver::KelvaneDriver::instance().setup_bridge_callbacks(*bridge_);
  // The low 32 bits carry the new rate of 96000 and the high ones 128. The test puts both rate and
  // buffer size back at the end because the device is shared.
  const auto change = test::kerc(12, (uint64_t(128) << 32) | 96000);
  bridge_->handle_datagram(change.data(), change.size(), bridge_->server_endpoint(), 0);
  bridge_->run_service_pass();
  ASSERT_EQ(kel::driver::KelvaneDriver::instance().main_device().rate(), 96000u);
  sockets_->take_sent();
  // The service pass has already changed the device's rate, but the bridge restart waits in the
  // main queue. Earlier datagrams are thrown away just before it runs, so the status count covers
  // the restart alone.
  kel::platform::MainQueue::main().run_pending();
  EXPECT_TRUE(bridge_->running());
  EXPECT_EQ(bridge_->config().sample_rate, 96000u);
  // The restart says goodbye and announces the node again.
  size_t statuses = 0;
  for (const auto& d : sockets_->take_sent()) statuses += test::is_status(d.bytes) ? 1 : 0;
  EXPECT_EQ(statuses, 2u);

  std::vector<float> mix(64 * 2, 0.5f);
  size_t audio = 0;
  for (int i = 0; i < 100 && audio == 0; ++i) {
    ASSERT_EQ(do_io(kWrite, 64, mix.data()), 0);
    bridge_->run_tx_pass();
    for (const auto& d : sockets_->take_sent()) {
      if (!test::is_audio(d.bytes)) continue;
      ++audio;
      AudioDatagramHeader h;
      std::memcpy(&h, d.bytes.data(), sizeof h);
      EXPECT_EQ(h.sample_rate, 96000u);
    }
  }
  EXPECT_GT(audio, 0u);
  ASSERT_EQ(kel::driver::KelvaneDriver::instance().main_device().apply_sample_rate(48000, false), 0);
  ASSERT_EQ(kel::driver::KelvaneDriver::instance().main_device().set_buffer_frames(256, false), 0);
}

TEST_F(MainIoBridge, MainIoPathWithARunningBridgeAllocatesNothing) {
  std::vector<float> mix(256 * 2, 0.1f);
  std::vector<float> input(256 * 2);
  // One write and one read come before the counter exists, so allocations made on first use are
  // not counted.
  ASSERT_EQ(do_io(kIoWrite, 256, mix.data()), 0);
  ASSERT_EQ(do_io(kIoRead, 256, input.data()), 0);
  test::AllocationCounter counter;
  // More than 1000 writes are needed to bring the periodic activity update into the measured
  // stretch.
  for (int i = 0; i < 1200; ++i) {
    ASSERT_EQ(do_io(kIoWrite, 256, mix.data()), 0);
    ASSERT_EQ(do_io(kIoRead, 256, input.data()), 0);
  }
  EXPECT_EQ(counter.count(), 0u);
}

TEST(ActivityMap, MarksOnlyTheFirst128ChannelsAndLeavesTheRestAlone) {
  NetworkBridgeCollaborators c;
  c.sockets = std::make_shared<test::FakeBridgeSocketLayer>();
  c.threads = false;
  test::CapturedLog log;
  NetworkBridge bridge(log.log(), c);
  // Channel 200 lies outside the first 128 and is marked by hand, so a publish that cleared too
  // much would erase it.
  bridge.set_hot_channel(200, 1);
  for (size_t i = 0; i < 128; ++i) bridge.set_hot_channel(i, 1);
  ActivityMap map;
  std::vector<float> mix(4 * 200, 0.0f);
  // In frame 2, channel index 5 gets a negative sample, which must count as activity by its size.
  // Index 150 gets a signal too, but lies beyond the tracked range.
  mix[2 * 200 + 5] = -0.5f;
  mix[3 * 200 + 150] = 0.5f;
  for (int i = 0; i < 1000; ++i) note_output_activity(map, bridge, mix.data(), 4, 200);
  for (size_t i = 0; i < 128; ++i) EXPECT_EQ(bridge.hot_channel(i), i == 5 ? 1 : 0) << i;
  EXPECT_EQ(bridge.hot_channel(150), 0);
  EXPECT_EQ(bridge.hot_channel(200), 1);
  // Neither the signal at 150 nor the mark at 200 widens the window; it ends at the last active
  // tracked channel.
  EXPECT_EQ(SendWindow::from_word(bridge.send_window().word).last, 5);
  // The call counter starts again after publishing on the thousandth call.
  EXPECT_EQ(map.calls, 0u);
}

}  // namespace
}  // namespace kel::driver
