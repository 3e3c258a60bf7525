// The stagebox device under the plug-in's threads at once: the audio server's IO thread running
// cycles, the main queue's registry timers, and the audio server's property traffic (setters and
// getters of the device and its volume and mute controls). Run under TSan in CI. (A net test: the
// setters send the device's hal_config event datagram.)
#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <memory>
#include <thread>
#include <vector>

#include "tests/driver/plugin/fake_stagebox_plugin.h"
#include "tests/support/captured_log.h"
#include "tests/support/fake_cancellable_wait.h"
#include "tests/support/fake_stagebox_transport.h"

namespace kel::driver {
namespace {

constexpr UInt32 kRead = kAudioServerPlugInIOOperationReadInput;
constexpr UInt32 kWrite = kAudioServerPlugInIOOperationWriteMix;
constexpr AudioObjectID kDevice = 10;
constexpr AudioObjectID kInputStream = 11;
constexpr AudioObjectID kOutputStream = 12;
constexpr AudioObjectID kVolume = 13;
constexpr AudioObjectID kMute = 14;
constexpr UInt32 kClient = 1;

class StageboxIoConcurrent : public test::PluginWithFakeStageboxes {
 protected:
  void SetUp() override {
    InitializedPlugin::SetUp();
    StageboxRegistryCollaborators c;
    c.config_path = config_dir_.file("driver_config.json");
    install_fake_registry(std::move(c));
  }

  test::TempDir config_dir_;
};

// The IO thread runs a fixed number of cycles (read then write, with valid sample times, at 256 frames
// and now and then 512); meanwhile one thread runs the registry's 100 ms tick (and every 20th time the
// 2 s scan) back to back, and another sets and reads the buffer size, nominal rate, volume and mute
// and the stream formats. Nothing may crash or race, every setter must succeed, and the counters must
// add up: every DoIOOperation is counted once and reaches the transport once, no input read comes up
// short, and the settings end as last set (the buffer size as the last set or the IO size the write
// path followed).
TEST_F(StageboxIoConcurrent, IoThreadRegistryTimersAndPropertySettersRunTogether) {
  StageboxDevice& device = *registry().device_at(0);
  test::FakeStageboxTransport& transport = *transports_[0];
  ASSERT_EQ(plugin_start_io(driver_reference(), kDevice, kClient), kAudioHardwareNoError);
  const uint64_t ops_before = device.io_ops();
  const uint64_t reads_before = transport.read_calls.load();
  const uint64_t writes_before = transport.write_calls.load();
  const uint64_t underruns_before = device.underruns();

  constexpr int kCycles = 6000;
  std::atomic<bool> io_done{false};
  std::atomic<uint64_t> ticks{0};
  std::atomic<uint64_t> setter_rounds{0};
  std::atomic<uint64_t> setter_failures{0};

  std::thread io([&] {
    std::vector<float> in(512 * 18);
    std::vector<float> out(512 * 14);
    AudioServerPlugInIOCycleInfo cycle{};
    cycle.mInputTime.mFlags = 1;
    cycle.mOutputTime.mFlags = 1;
    double time = 0.0;
    for (int i = 0; i < kCycles; ++i) {
      const UInt32 frames = (i / 500) % 4 == 3 ? 512 : 256;
      cycle.mInputTime.mSampleTime = time;
      cycle.mOutputTime.mSampleTime = time;
      for (size_t s = 0; s < size_t(frames) * 14; ++s) out[s] = (s % 3 == 0) ? 4.5f : 0.125f;
      plugin_do_io_operation(driver_reference(), kDevice, kInputStream, kClient, kRead, frames, &cycle, in.data(),
                             nullptr);
      plugin_do_io_operation(driver_reference(), kDevice, kOutputStream, kClient, kWrite, frames, &cycle, out.data(),
                             nullptr);
      Float64 sample = 0;
      UInt64 host_time = 0, seed = 0;
      plugin_get_zero_timestamp(driver_reference(), kDevice, kClient, &sample, &host_time, &seed);
      time += frames;
    }
    io_done.store(true);
  });

  std::thread main_queue([&] {
    while (!io_done.load()) {
      registry().tick();
      if (ticks.fetch_add(1) % 20 == 19) registry().scan();
      std::this_thread::yield();
    }
  });

  const UInt32 sizes[] = {128, 256, 512, 1024};
  const Float32 volumes[] = {1.0f, 0.5f, 0.25f, 0.75f};
  UInt32 last_size = 0;
  Float32 last_volume = 1.0f;
  UInt32 last_mute = 0;
  std::thread setters([&] {
    uint64_t round = 0;
    while (!io_done.load()) {
      const UInt32 size = sizes[round % 4];
      const Float32 volume = volumes[round % 4];
      const UInt32 mute = UInt32(round % 3 == 0);
      const Float64 rate = 48000.0;
      bool ok = set(kDevice, kAudioDevicePropertyBufferFrameSize, sizeof size, &size) == 0;
      ok = set(kVolume, kAudioLevelControlPropertyScalarValue, sizeof volume, &volume) == 0 && ok;
      ok = set(kMute, kAudioBooleanControlPropertyValue, sizeof mute, &mute) == 0 && ok;
      if (round % 8 == 0) ok = set(kDevice, kAudioDevicePropertyNominalSampleRate, sizeof rate, &rate) == 0 && ok;
      UInt32 got_size = 0, got_size_bytes = 0;
      Float64 got_rate = 0;
      UInt32 got_rate_bytes = 0;
      AudioStreamBasicDescription format{};
      UInt32 format_bytes = 0;
      ok = get(kDevice, kAudioDevicePropertyBufferFrameSize, sizeof got_size, &got_size, &got_size_bytes) == 0 && ok;
      ok = get(kDevice, kAudioDevicePropertyNominalSampleRate, sizeof got_rate, &got_rate, &got_rate_bytes) == 0 && ok;
      ok = get(kInputStream, kAudioStreamPropertyVirtualFormat, sizeof format, &format, &format_bytes) == 0 && ok;
      if (!ok) setter_failures.fetch_add(1);
      last_size = size;
      last_volume = volume;
      last_mute = mute;
      setter_rounds.fetch_add(1);
      ++round;
      std::this_thread::yield();
    }
  });

  io.join();
  main_queue.join();
  setters.join();

  EXPECT_GT(ticks.load(), 0u);
  EXPECT_GT(setter_rounds.load(), 0u);
  EXPECT_EQ(setter_failures.load(), 0u);
  EXPECT_EQ(device.io_ops() - ops_before, uint64_t(2 * kCycles));
  EXPECT_EQ(transport.read_calls.load() - reads_before, uint64_t(kCycles));
  EXPECT_EQ(transport.write_calls.load() - writes_before, uint64_t(kCycles));
  EXPECT_EQ(device.underruns(), underruns_before);
  EXPECT_TRUE(device.io_running());
  EXPECT_EQ(device.gain().volume_scalar.load(), last_volume);
  EXPECT_EQ(device.gain().mute.load(), last_mute);
  const uint32_t frames = device.buffer_frames();
  EXPECT_TRUE(frames == last_size || frames == 256u || frames == 512u) << frames;
  EXPECT_EQ(device.rate(), 48000u);

  // The soft clip reached the transport: no sample above 4.
  for (size_t s = 0; s < 256 * 14; ++s) EXPECT_LE(transport.written[s], 4.0f) << s;

  EXPECT_EQ(plugin_stop_io(driver_reference(), kDevice, kClient), kAudioHardwareNoError);
  EXPECT_EQ(device.client_count(), 0u);
  EXPECT_EQ(transport.count("set_claim 0"), 1u);
}

}  // namespace
}  // namespace kel::driver
