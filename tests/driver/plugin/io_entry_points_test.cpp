/*
 * Calls the plug-in's C entry points by object ID and checks which device answers, using the fake
 * transports, the devices' counters and the captured log. Slot 0 is filled at set-up and owns IDs
 * 10 to 14, slot 1 starts at 15, and the main device is 2 with streams 3 and 4. The IO counters
 * and the trace ring are process-wide, so tests store the counts they depend on and the fixture
 * empties the ring beforehand. The soft clip and the duration buckets are tested as plain
 * functions without a plug-in.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "driver/plugin/io_counters.h"
#include "driver/plugin/io_duration_bucket.h"
#include "driver/plugin/io_trace_ring.h"
#include "driver/plugin/soft_clip.h"
#include "tests/driver/bridge/bridge_test_rig.h"
#include "tests/driver/plugin/fake_stagebox_plugin.h"
#include "tests/support/alloc_counter.h"
#include "tests/support/captured_log.h"
#include "tests/support/fake_cancellable_wait.h"
#include "tests/support/fake_stagebox_transport.h"

namespace kel::driver {
namespace {

constexpr UInt32 kRead = kAudioServerPlugInIOOperationReadInput;
constexpr UInt32 kWrite = kAudioServerPlugInIOOperationWriteMix;

// The initialised plug-in with a registry whose devices run on fake transports.
class IoEntryPoints : public test::PluginWithFakeStageboxes {
 protected:
  void SetUp() override {
    // Goes straight to the base fixture's set-up, because the parent's would install a fake
    // registry too and the next line would only replace it.
    InitializedPlugin::SetUp();
    install_fake_registry();
    // Records left in the shared ring by an earlier test would otherwise be counted by the test
    // that expects exactly three from its own drain.
    drain_io_trace(io_trace_ring(), log_.log());
  }

  // Dereferences without a check, so slot 0 must be filled. Fetch the device again after another
  // install_fake_registry(), which replaces the registry.
  static StageboxDevice& slot0() { return *registry().device_at(0); }
  static OSStatus start(AudioObjectID id, UInt32 client) { return plugin_start_io(driver_reference(), id, client); }
  static OSStatus stop(AudioObjectID id, UInt32 client) { return plugin_stop_io(driver_reference(), id, client); }
  // Passes one ID as both device and stream, so a single number selects the route. The client is
  // always 3.
  static OSStatus do_io(AudioObjectID id, UInt32 op, UInt32 frames, float* buffer,
                        const AudioServerPlugInIOCycleInfo* cycle = nullptr) {
    return plugin_do_io_operation(driver_reference(), id, id, 3, op, frames, cycle, buffer, nullptr);
  }

};

// The expected values follow x - (x - 3)² / 4 between 3 and 5: 4 gives 4 - 0.25 = 3.75 and 5 gives
// 5 - 1 = 4. Beyond 5 the output stays at 4, and negative input mirrors this.
TEST(SoftClip, LimitsTheMixSmoothlyAboveThree) {
  struct Case {
    float in;
    float out;
  };
  const Case cases[] = {{2.9f, 2.9f}, {3.0f, 3.0f},  {4.0f, 3.75f}, {-4.0f, -3.75f},
                        {5.0f, 4.0f}, {1000.0f, 4.0f}, {-7.0f, -4.0f}, {0.0f, 0.0f}};
  for (const auto& c : cases) EXPECT_FLOAT_EQ(soft_clip(c.in), c.out) << c.in;
  // Input that is not finite becomes silence. Infinity is therefore not limited to 4 as a large
  // finite sample is.
  EXPECT_EQ(soft_clip(std::numeric_limits<float>::quiet_NaN()), 0.0f);
  EXPECT_EQ(soft_clip(std::numeric_limits<float>::infinity()), 0.0f);
  EXPECT_EQ(soft_clip(-std::numeric_limits<float>::infinity()), 0.0f);
}

TEST(SoftClip, SweepIsContinuousOddAndNeverFalls) {
  // Every float step from -8 to 8 in 1/4096: no step down, no jump larger than the input step
  // (the slope is at most 1 everywhere), and clip(-x) = -clip(x).
  constexpr float kStep = 1.0f / 4096.0f;
  float previous = soft_clip(-8.0f);
  // Multiples of 1/4096 in this range are exact in float, so the sum does not drift and x ends
  // exactly on 8 after 65,536 steps.
  for (float x = -8.0f + kStep; x <= 8.0f; x += kStep) {
    const float y = soft_clip(x);
    ASSERT_GE(y, previous) << "falls at " << x;
    // The factor leaves a small margin for float rounding in the difference.
    ASSERT_LE(y - previous, kStep * 1.0001f) << "jumps at " << x;
    ASSERT_EQ(soft_clip(-x), -y) << x;
    ASSERT_LE(std::fabs(y), 4.0f) << x;
    previous = y;
  }
}

// Below 8 µs the bin is the whole number of microseconds; above, each doubling is split into
// eight. 1,000 µs lies in the octave from 512, which starts at bin 56, and (1000 - 512) / 64 gives
// 7, hence 63. From 2^21 µs on, everything shares bin 152.
TEST(IoDurationBucket, OctavesOfEightBinsFromEightMicroseconds) {
  struct Case {
    uint64_t ns;
    uint32_t bin;
  };
  const Case cases[] = {{0, 0},           {7'999, 7},         {8'000, 8},
                        {15'000, 15},     {16'000, 16},       {1'000'000, 63},
                        {2'097'151'000, 151}, {2'097'152'000, 152}, {60'000'000'000ull, 152}};
  for (const auto& c : cases) EXPECT_EQ(io_duration_bucket(c.ns), c.bin) << c.ns;
}

TEST_F(IoEntryPoints, StartIoTakesTheStageboxBranchOnlyForADeviceIdOfAFilledSlot) {
  EXPECT_EQ(start(10, 5), kAudioHardwareNoError);
  EXPECT_EQ(slot0().client_count(), 1u);
  EXPECT_TRUE(slot0().io_running());
  EXPECT_EQ(transports_[0]->count("set_claim 1"), 1u);

  // A stream of slot 0 and the device ID of an empty slot name no device that can run IO.
  EXPECT_EQ(start(11, 6), kAudioHardwareUnknownPropertyError);
  EXPECT_EQ(start(15, 7), kAudioHardwareUnknownPropertyError);
  // The main device itself, with a bridge whose sockets cannot be opened: its start fails.
  {
    NetworkBridgeCollaborators c;
    auto sockets = std::make_shared<test::FakeBridgeSocketLayer>();
    // Only the socket failure should decide the result, so IPC, announcements, PTP and threads are
    // switched off below.
    sockets->fail_send_open = true;
    c.sockets = sockets;
    c.serve_ipc = false;
    c.announce = false;
    c.ptp.ptp_disabled = [] { return true; };
    c.threads = false;
    kel::driver::KelvaneDriver::instance().replace_bridge(
        new NetworkBridge(kel::driver::KelvaneDriver::instance().log(), c));
  }
  EXPECT_EQ(start(2, 7), kAudioHardwareNotRunningError);
  // The failed start of the main device must not have leaked into the stagebox, which still has
  // just client 5.
  EXPECT_EQ(slot0().client_count(), 1u);
  EXPECT_FALSE(kel::driver::KelvaneDriver::instance().main_device().io_running());

  // The first node takes the device already in slot 0, and the second fills slot 1. ID 15, refused
  // above, now starts, while 20 and 25 still belong to empty slots.
  ASSERT_EQ(registry().create_for_node("box-a"), &slot0());
  StageboxDevice* second = registry().create_for_node("box-b");
  ASSERT_EQ(second, registry().device_at(1));
  EXPECT_EQ(start(15, 7), kAudioHardwareNoError);
  EXPECT_EQ(second->client_count(), 1u);
  EXPECT_EQ(start(20, 8), kAudioHardwareUnknownPropertyError);
  EXPECT_EQ(start(25, 8), kAudioHardwareUnknownPropertyError);
}

TEST_F(IoEntryPoints, StageboxStartStatusIsReturnedUnchanged) {
  transports_[0]->start_succeeds.store(false);
  EXPECT_EQ(start(10, 5), kAudioHardwareNotRunningError);
  // A client stays counted even when its start fails, so the count alone does not prove that IO is
  // running.
  EXPECT_EQ(slot0().client_count(), 1u);
}

TEST_F(IoEntryPoints, StopIoTakesTheSameRoutes) {
  ASSERT_EQ(start(10, 5), kAudioHardwareNoError);
  EXPECT_EQ(stop(11, 5), kAudioHardwareUnknownPropertyError);  // not a device: the stagebox client stays
  EXPECT_EQ(slot0().client_count(), 1u);
  EXPECT_EQ(stop(2, 5), kAudioHardwareNoError);  // the main device's own branch
  EXPECT_FALSE(kel::driver::KelvaneDriver::instance().main_device().io_running());

  // The last client leaves the count at once, whereas stopping goes through the fake wait. The
  // claim is expected to be released without the test ending that wait.
  EXPECT_EQ(stop(10, 5), kAudioHardwareNoError);
  EXPECT_EQ(slot0().client_count(), 0u);
  EXPECT_TRUE(stop_wait_.waits_reach(1));  // the delayed stop is armed
  EXPECT_EQ(transports_[0]->count("set_claim 0"), 1u);
}

TEST_F(IoEntryPoints, IoOnAnIdThatNamesNoDeviceIsRefusedAndTouchesNothing) {
  // The IDs sit around the valid ranges: below and above the main device's 2 to 4, just before
  // slot 0 at 9, at the ends of empty slots (15, 19, 24, 29), and past them at 30 and 1000.
  for (AudioObjectID id : {0u, 1u, 5u, 9u, 15u, 19u, 24u, 29u, 30u, 1000u}) {
    // The nonzero fill makes even written silence visible, and the 16 extra samples reveal a write
    // past 64 frames of 80 channels.
    std::vector<float> buffer(64 * 80 + 16, 0.75f);
    const uint64_t cycles = kel::driver::KelvaneDriver::instance().main_device().io_cycles();
    EXPECT_EQ(do_io(id, kAudioServerPlugInIOOperationReadInput, 64, buffer.data()), kAudioHardwareUnknownPropertyError)
        << id;
    EXPECT_EQ(do_io(id, kAudioServerPlugInIOOperationWriteMix, 64, buffer.data()), kAudioHardwareUnknownPropertyError)
        << id;
    for (float v : buffer) ASSERT_EQ(v, 0.75f) << id;
    EXPECT_EQ(kel::driver::KelvaneDriver::instance().main_device().io_cycles(), cycles);
    // Preset to a value that a real answer would not give, to show that a refused call leaves the
    // caller's sample time alone.
    Float64 sample_time = -7;
    UInt64 host_time = 7, seed = 7;
    EXPECT_EQ(plugin_get_zero_timestamp(driver_reference(), id, 3, &sample_time, &host_time, &seed),
              kAudioHardwareUnknownPropertyError);
    EXPECT_EQ(sample_time, -7);
  }
}

TEST_F(IoEntryPoints, DoIoOnAnyIdOfAFilledBlockReachesTheStageboxDevice) {
  std::vector<float> buffer(64 * 80, 0.1f);
  const uint64_t main_cycles = kel::driver::KelvaneDriver::instance().main_device().io_cycles();
  // IO accepts every ID of the block, unlike start and stop, which accept only the device ID 10.
  for (AudioObjectID id : {10u, 11u, 12u, 13u, 14u}) EXPECT_EQ(do_io(id, kWrite, 64, buffer.data()), 0);
  EXPECT_EQ(slot0().io_ops(), 5u);
  EXPECT_EQ(transports_[0]->write_calls.load(), 5u);
  EXPECT_EQ(kel::driver::KelvaneDriver::instance().main_device().io_cycles(), main_cycles);

  EXPECT_EQ(do_io(12, kRead, 64, buffer.data()), 0);
  EXPECT_EQ(transports_[0]->read_calls.load(), 1u);
  // An operation that is neither read nor write still counts as an IO operation, making 5 + 1 + 1
  // = 7, but never reaches the transport's read.
  EXPECT_EQ(do_io(12, kAudioServerPlugInIOOperationMixOutput, 64, buffer.data()), 0);
  EXPECT_EQ(slot0().io_ops(), 7u);
  EXPECT_EQ(transports_[0]->read_calls.load(), 1u);

  EXPECT_EQ(do_io(15, kWrite, 64, buffer.data()), kAudioHardwareUnknownPropertyError);  // slot 1 is empty
  EXPECT_EQ(kel::driver::KelvaneDriver::instance().main_device().io_cycles(), main_cycles);
  EXPECT_EQ(do_io(4, kWrite, 64, buffer.data()), 0);  // the main device's own output stream
  EXPECT_EQ(kel::driver::KelvaneDriver::instance().main_device().io_cycles(), main_cycles + 1);
  EXPECT_EQ(slot0().io_ops(), 7u);
}

TEST_F(IoEntryPoints, StageboxMixIsSoftClippedBeforeTheTransportGetsIt) {
  std::vector<float> buffer(64 * 14, 0.0f);
  buffer[0] = 4.0f;
  buffer[1] = -4.0f;
  buffer[2] = 2.9f;
  buffer[3] = 1000.0f;
  buffer[4] = std::numeric_limits<float>::quiet_NaN();
  // The last of the 64 * 14 samples is set too, so a clip loop that ends early is noticed.
  buffer[64 * 14 - 1] = 6.0f;
  ASSERT_EQ(do_io(12, kWrite, 64, buffer.data()), 0);
  const float* w = transports_[0]->written;
  EXPECT_FLOAT_EQ(w[0], 3.75f);
  EXPECT_FLOAT_EQ(w[1], -3.75f);
  EXPECT_FLOAT_EQ(w[2], 2.9f);
  EXPECT_FLOAT_EQ(w[3], 4.0f);
  EXPECT_EQ(w[4], 0.0f);
  EXPECT_FLOAT_EQ(w[64 * 14 - 1], 4.0f);
}

TEST_F(IoEntryPoints, FirstSignalRecordsFollowTheProcessWideCadence) {
  IoCounters& counters = io_counters();
  std::vector<float> buffer(64 * 18, 0.0f);
  buffer[7] = -0.75f;
  FirstSignalRecord& write = slot0().write_first_signal();

  // The three writes take the numbers 9998, 9999 and 10000. Only the last one makes a record,
  // although all three carry the same signal.
  counters.stagebox_write.store(9998);
  ASSERT_EQ(do_io(12, kWrite, 64, buffer.data()), 0);
  ASSERT_EQ(do_io(12, kWrite, 64, buffer.data()), 0);
  EXPECT_EQ(write.set.load(), 0u);
  ASSERT_EQ(do_io(12, kWrite, 64, buffer.data()), 0);
  EXPECT_EQ(write.set.load(), 1u);
  EXPECT_EQ(write.io_number.load(), 10000u);
  EXPECT_EQ(write.frames.load(), 64u);
  // The only nonzero sample is -0.75, so the peak is taken from absolute values.
  EXPECT_FLOAT_EQ(write.peak.load(), 0.75f);

  FirstSignalRecord& read = slot0().read_first_signal();
  // Reads have their own counter and record. Number 9 makes a record here, and the counter then
  // stands at 10.
  counters.stagebox_read.store(9);
  ASSERT_EQ(do_io(11, kRead, 32, buffer.data()), 0);
  EXPECT_EQ(read.set.load(), 1u);
  EXPECT_EQ(read.io_number.load(), 9u);
  EXPECT_EQ(read.frames.load(), 32u);
  EXPECT_FLOAT_EQ(read.peak.load(), 0.5f);  // the fake transport's input level
  EXPECT_EQ(counters.stagebox_read.load(), 10u);
}

TEST_F(IoEntryPoints, OperationDurationsLandInTheDevicesHistograms) {
  std::vector<float> buffer(256 * 18, 0.0f);
  for (int i = 0; i < 20; ++i) {
    ASSERT_EQ(do_io(12, kWrite, 256, buffer.data()), 0);
    ASSERT_EQ(do_io(11, kRead, 256, buffer.data()), 0);
  }
  LatencyHistogram write;
  LatencyHistogram read;
  slot0().write_mix_durations().take(write);
  slot0().read_input_durations().take(read);
  // The bounds leave open how many of the 20 operations are timed; at least one must be.
  EXPECT_GE(write.count, 1u);
  EXPECT_LE(write.count, 20u);
  EXPECT_GE(read.count, 1u);
  EXPECT_GT(write.max_ns, 0u);
}

TEST_F(IoEntryPoints, CycleSampleTimesReachTheDeviceOnlyWhenMarkedValid) {
  std::vector<float> buffer(256 * 18);
  AudioServerPlugInIOCycleInfo cycle{};
  cycle.mInputTime.mSampleTime = 4096.0;
  cycle.mInputTime.mFlags = 0;
  // Without the valid flag, the sample time of 4096 is ignored and no cycle length is reported.
  ASSERT_EQ(do_io(11, kRead, 128, buffer.data(), &cycle), 0);
  ASSERT_EQ(do_io(11, kRead, 128, buffer.data(), &cycle), 0);
  EXPECT_EQ(transports_[0]->cycle_frames_calls.load(), 0u);

  // Bit 0 is Core Audio's flag for a valid sample time. Two reads of 128 frames at the same sample
  // time form one cycle, reported once as 256 frames.
  cycle.mInputTime.mFlags = 1;
  ASSERT_EQ(do_io(11, kRead, 128, buffer.data(), &cycle), 0);
  ASSERT_EQ(do_io(11, kRead, 128, buffer.data(), &cycle), 0);
  EXPECT_EQ(transports_[0]->cycle_frames_calls.load(), 1u);
  EXPECT_EQ(transports_[0]->last_cycle_frames.load(), 256u);

  cycle.mOutputTime.mSampleTime = 0.0;
  cycle.mOutputTime.mFlags = 1;
  ASSERT_EQ(do_io(12, kWrite, 256, buffer.data(), &cycle), 0);
  // The first write covers 0 to 255, so the next should begin at 256. Beginning at 512 leaves 256
  // frames out and counts as one gap.
  cycle.mOutputTime.mSampleTime = 512.0;
  ASSERT_EQ(do_io(12, kWrite, 256, buffer.data(), &cycle), 0);
  EXPECT_EQ(transports_[0]->output_gap_calls.load(), 1u);
}

TEST_F(IoEntryPoints, WillDoIoAnswersForReadAndWriteOnly) {
  struct Case {
    UInt32 op;
    Boolean will;
  };
  const Case cases[] = {{kRead, 1},
                        {kWrite, 1},
                        {kAudioServerPlugInIOOperationMixOutput, 0},
                        {kAudioServerPlugInIOOperationThread, 0},
                        {kel::platform::four_cc("mix "), 0}};
  for (const auto& c : cases) {
    // Starting from 7 shows that the plug-in really wrote both answers, since neither expected
    // value is 7.
    Boolean will = 7;
    Boolean in_place = 7;
    EXPECT_EQ(plugin_will_do_io_operation(driver_reference(), 10, 1, c.op, &will, &in_place), 0);
    EXPECT_EQ(will, c.will);
    EXPECT_EQ(in_place, c.will);
  }
  // A host may pass null for both answers, and the call must still succeed.
  EXPECT_EQ(plugin_will_do_io_operation(driver_reference(), 10, 1, kRead, nullptr, nullptr), 0);
}

TEST_F(IoEntryPoints, StageboxIoPathAllocatesNothing) {
  std::vector<float> in(256 * 18);
  std::vector<float> out(256 * 14);
  AudioServerPlugInIOCycleInfo cycle{};
  cycle.mInputTime.mFlags = 1;
  cycle.mOutputTime.mFlags = 1;
  transports_[0]->return_state_value.store(uint8_t(ReturnState::Denied));
  // The start happens before the allocation counter exists, so only the repeated IO calls are held
  // to zero allocations.
  ASSERT_EQ(start(10, 1), kAudioHardwareNoError);
  io_counters().do_io.store(0);
  io_counters().stagebox_write.store(0);
  // From 0, the 300 reads pass number 9, at which a read can record its first signal, so that path
  // is covered too.
  io_counters().stagebox_read.store(0);
  test::AllocationCounter counter;
  for (int i = 0; i < 300; ++i) {
    cycle.mInputTime.mSampleTime = cycle.mOutputTime.mSampleTime = 256.0 * i;
    // Rounds 0, 11, 22 and so on deliver only 100 of the 256 frames, which brings short reads into
    // the allocation check.
    transports_[0]->frames_to_deliver.store(i % 11 == 0 ? 100 : -1);
    plugin_do_io_operation(driver_reference(), 10, 11, 1, kRead, 256, &cycle, in.data(), nullptr);
    plugin_do_io_operation(driver_reference(), 10, 12, 1, kWrite, 256, &cycle, out.data(), nullptr);
    Float64 sample = 0;
    UInt64 host_time = 0;
    UInt64 seed = 0;
    plugin_get_zero_timestamp(driver_reference(), 10, 1, &sample, &host_time, &seed);
  }
  EXPECT_EQ(counter.count(), 0u);
}

TEST_F(IoEntryPoints, TraceLinesAreWrittenByTheMainQueueNotTheIoThread) {
  IoCounters& counters = io_counters();
  std::vector<float> buffer(64 * 80, 1.0f);
  // These values make each of the three calls below leave one record: the first as operation
  // 20000, the second as main write 4, the third as main read 10000.
  counters.do_io.store(20000);
  counters.main_write.store(4);
  counters.main_read.store(10000);
  ASSERT_EQ(plugin_do_io_operation(driver_reference(), 12, 12, 3, kWrite, 64, nullptr, buffer.data(), nullptr), 0);
  ASSERT_EQ(plugin_do_io_operation(driver_reference(), 2, 4, 3, kWrite, 64, nullptr, buffer.data(), nullptr), 0);
  ASSERT_EQ(plugin_do_io_operation(driver_reference(), 2, 3, 3, kRead, 64, nullptr, buffer.data(), nullptr), 0);
  // Nothing may be logged yet: the IO call only leaves a record, and the drain below turns it into
  // text.
  EXPECT_FALSE(log_.has("IO[4] WriteMix: no bridge, discarded (64 frames)"));

  EXPECT_EQ(drain_io_trace(io_trace_ring(), log_.log()), 3u);
  char doio[256];
  // The expected text is built with the same %p formatting, since the buffer's address differs
  // from run to run.
  std::snprintf(doio, sizeof doio, "DoIO[20000]: dev=12 stream=12 client=3 op=0x%x frames=64 main=%p sec=%p", kWrite,
                static_cast<void*>(buffer.data()), static_cast<void*>(nullptr));
  EXPECT_TRUE(log_.has(doio));
  EXPECT_TRUE(log_.has("IO[4] WriteMix: no bridge, discarded (64 frames)"));
  EXPECT_TRUE(log_.has("IO[10000] ReadInput: no bridge, silence (64 frames)"));
  EXPECT_EQ(counters.do_io.load(), 20003u);
  EXPECT_EQ(counters.main_write.load(), 5u);

  // The main device's ReadInput without a bridge is silence over its active channels.
  const uint32_t channels = std::min(kel::driver::KelvaneDriver::instance().main_device().input_channels(), kel::driver::KelvaneDriver::instance().main_device().active_input_channels());
  // The buffer was filled with 1.0, so zeros prove that the read wrote silence. The loop stays
  // inside the buffer as long as there are at most 80 channels.
  for (uint32_t i = 0; i < 64 * channels; ++i) ASSERT_EQ(buffer[i], 0.0f);
}

TEST_F(IoEntryPoints, ZeroTimestampIsDisciplinedOnlyWhileIoRuns) {
  test::FakeStageboxTransport& t = *transports_[0];
  t.correction_ppb.store(150000.0);
  t.correction_valid.store(true);
  Float64 sample = 0;
  UInt64 host_time = 0;
  UInt64 seed = 0;
  ASSERT_EQ(plugin_get_zero_timestamp(driver_reference(), 10, 1, &sample, &host_time, &seed), 0);
  // With IO stopped, the timestamp call succeeds but does not ask for the correction, even though
  // a valid one is waiting.
  EXPECT_EQ(t.correction_queries.load(), 0u);
  EXPECT_EQ(slot0().timeline_jumps(), 0u);

  ASSERT_EQ(start(10, 1), kAudioHardwareNoError);
  const uint64_t queries_at_start = t.correction_queries.load();  // the start's telemetry reads the correction too
  const uint64_t seed_before = slot0().clock().seed();
  ASSERT_EQ(plugin_get_zero_timestamp(driver_reference(), 10, 1, &sample, &host_time, &seed), 0);
  // One timestamp call asks twice, so the check is relative to the count taken after the start.
  EXPECT_EQ(t.correction_queries.load(), queries_at_start + 2u);
  EXPECT_EQ(slot0().timeline_jumps(), 1u);  // 150 ppm on an undisciplined clock steps the timeline
  // The new seed tells the host that the timeline was broken and that earlier timestamps no longer
  // continue into the new ones.
  EXPECT_EQ(slot0().clock().seed(), seed_before + 1);

  // A stream ID is not a device: refused, no discipline.
  EXPECT_EQ(plugin_get_zero_timestamp(driver_reference(), 11, 1, &sample, &host_time, &seed),
            kAudioHardwareUnknownPropertyError);
  EXPECT_EQ(t.correction_queries.load(), queries_at_start + 2u);
}

}  // namespace
}  // namespace kel::driver
