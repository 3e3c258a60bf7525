/*
 * Runs the IO engine against the fake driver and the fake clock and checks three things: the calls
 * the driver saw, the engine's statistics and the position of the clock. Each test configures the
 * engine first and then runs a set number of cycles, either paced by the clock or back to back.
 * Most call run_cycles on the test's own thread, which makes timing exact and repeatable; the last
 * test starts the engine's thread instead. Driver state has to be set before config() is called,
 * since the configuration copies it.
 */
#include "tools/kel-hal-host/io_engine.h"

#include <gtest/gtest.h>

#include <chrono>
#include <limits>
#include <thread>

#include "tests/support/alloc_counter.h"
#include "tests/support/temp_dir.h"
#include "tests/tools/kel_hal_host_fake_driver.h"
#include "tests/tools/kel_hal_host_fake_io_clock.h"
#include "tools/kel-hal-host/json_writer.h"
#include "tools/kel-hal-host/wav_file.h"

namespace kel::halhost {
namespace {

using test::FakeCall;
using test::FakeDriver;
using test::FakeIoClock;

constexpr uint32_t kRead = kAudioServerPlugInIOOperationReadInput;
constexpr uint32_t kWrite = kAudioServerPlugInIOOperationWriteMix;

// Member order matters: the driver needs the clock, and the engine is built from the driver, the
// clock and the statistics. The engine is therefore declared last and destroyed first.
class IoEngineTest : public ::testing::Test {
 protected:
  IoEngineTest() : driver_(&clock_), engine_(driver_.ref(), clock_, stats_) {}

  IoEngineConfig config() const {
    IoEngineConfig c;
    c.device = FakeDriver::kDevice;
    c.client_id = 7;
    c.buffer_frames = driver_.buffer;
    c.sample_rate = driver_.rate;
    c.zero_timestamp_period = driver_.period;
    c.streams = {{FakeDriver::kInputStream, true, driver_.inputs}, {FakeDriver::kOutputStream, false, driver_.outputs}};
    c.realtime = false;
    return c;
  }

  // The calls of one kind and operation, in order.
  std::vector<FakeCall> calls_of(uint32_t what, uint32_t op) const {
    std::vector<FakeCall> out;
    for (const FakeCall& c : driver_.calls())
      if (c.what == what && c.op == op) out.push_back(c);
    return out;
  }

  FakeIoClock clock_;
  FakeDriver driver_;
  IoStats stats_;
  IoEngine engine_;
};

TEST_F(IoEngineTest, AsksWillDoForEveryOperationAndRunsOnlyTheAcceptedOnes) {
  std::string error;
  ASSERT_TRUE(engine_.configure(config(), &error)) << error;
  ASSERT_EQ(engine_.operations().size(), IoEngine::operation_order().size());
  for (const IoOperationAnswer& a : engine_.operations()) {
    const bool expected = a.operation == kRead || a.operation == kWrite;
    EXPECT_EQ(a.will_do, expected) << four_cc_string(a.operation);
    EXPECT_EQ(a.in_place, expected);
  }
  EXPECT_EQ(engine_.run_cycles(1, false), 1u);
  std::vector<std::string> sequence;
  for (const FakeCall& c : driver_.calls()) {
    // The questions asked about each operation are left out, so the sequence holds just timestamps
    // and IO.
    if (c.what == kel::platform::four_cc("Will")) continue;
    // Four characters and a terminating zero.
    char what[5], op[5];
    kel::platform::four_cc_text(c.what, what);
    kel::platform::four_cc_text(c.op, op);
    sequence.push_back(std::string(what) + (c.op ? std::string(" ") + op : "") +
                       (c.what == kel::platform::four_cc("DoIO") ? " " + std::to_string(c.object) : ""));
  }
  // 'End ' keeps its trailing space and another is added before the operation, hence the two
  // spaces in "End  read". Stream 11 is the input and 12 the output, and the read comes before the
  // write.
  const std::vector<std::string> expected = {"ZTS ",      "Begn read", "DoIO read 11", "End  read",
                                             "Begn rite", "DoIO rite 12", "End  rite", "ZTS "};
  EXPECT_EQ(sequence, expected);
  for (const FakeCall& c : calls_of(kel::platform::four_cc("DoIO"), kRead)) {
    EXPECT_EQ(c.frames, 256u);
    EXPECT_FALSE(c.has_secondary);
  }
}

TEST_F(IoEngineTest, EachCycleMovesTheTimesByOneBufferAndCountsCycles) {
  std::string error;
  ASSERT_TRUE(engine_.configure(config(), &error)) << error;
  ASSERT_EQ(engine_.run_cycles(4, false), 4u);
  const std::vector<FakeCall> reads = calls_of(kel::platform::four_cc("DoIO"), kRead);
  ASSERT_EQ(reads.size(), 4u);
  for (size_t i = 0; i < reads.size(); ++i) {
    EXPECT_EQ(reads[i].cycle, i);
    // Output time runs two buffers ahead of input time: 512 frames at this buffer size.
    EXPECT_DOUBLE_EQ(reads[i].output_sample - reads[i].input_sample, 2.0 * 256);
    if (i) {
      EXPECT_DOUBLE_EQ(reads[i].input_sample - reads[i - 1].input_sample, 256.0);
    }
  }
  EXPECT_EQ(stats_.cycles.load(), 4u);
  EXPECT_EQ(stats_.read_calls.load(), 4u);
  EXPECT_EQ(stats_.write_calls.load(), 4u);
  EXPECT_EQ(stats_.call_errors.load(), 0u);
}

TEST_F(IoEngineTest, PacedCyclesWakeAtTheirDueTimesOnTheZeroTimestampTimeline) {
  std::string error;
  ASSERT_TRUE(engine_.configure(config(), &error)) << error;
  const uint64_t start = clock_.now();
  // One second at 48 kHz in 256-frame cycles, plus the cycle that starts the timeline.
  ASSERT_EQ(engine_.run_cycles(188, true), 188u);
  const double ticks_per_frame = 1e9 / 48000.0;
  // 188 cycles of 256 frames are 48128 frames, about 1.0027 s. The tolerance of 2 ticks leaves
  // room for rounding to whole nanoseconds.
  EXPECT_NEAR(double(clock_.now() - start), 188 * 256 * ticks_per_frame, 2.0);
  EXPECT_EQ(stats_.late_max_ns.load(), 0u);
  EXPECT_EQ(stats_.overloads.load(), 0u);
  EXPECT_EQ(stats_.zts_anomalies.load(), 0u);
  EXPECT_EQ(stats_.zts_seed_changes.load(), 0u);
  // By frame 48128 the device has passed two boundaries of 16384 frames; the third, at 49152, is
  // still ahead.
  EXPECT_EQ(double_from_bits(stats_.zts_last_sample.load()), 2.0 * 16384);
  EXPECT_NEAR(double_from_bits(stats_.zts_ticks_per_frame.load()), ticks_per_frame, 1e-3);
  // The device host time of each cycle is where its sample time falls on the timeline.
  for (const FakeCall& c : calls_of(kel::platform::four_cc("DoIO"), kRead))
    EXPECT_NEAR(double(c.device_host - start), (c.input_sample + 256) * ticks_per_frame, 2.0);
}

TEST_F(IoEngineTest, WakingMoreThanABufferLateCountsAnOverloadAndSkipsToTheNextCycle) {
  std::string error;
  ASSERT_TRUE(engine_.configure(config(), &error)) << error;
  ASSERT_EQ(engine_.run_cycles(3, true), 3u);
  // Three buffers at 48 kHz are exactly 16 ms, while one buffer lasts about 5.33 ms. The delay
  // applies to a single wait, so the cycles after it are on time again.
  clock_.make_next_wait_late(uint64_t(3 * 256 * 1e9 / 48000.0));
  // The overloaded cycle does no IO and is not counted as run, so the total below is 3 + 2 = 5.
  EXPECT_EQ(engine_.run_cycles(1, true), 0u);
  EXPECT_EQ(stats_.overloads.load(), 1u);
  EXPECT_EQ(engine_.run_cycles(2, true), 2u);
  EXPECT_EQ(stats_.cycles.load(), 5u);
  const std::vector<FakeCall> reads = calls_of(kel::platform::four_cc("DoIO"), kRead);
  ASSERT_EQ(reads.size(), 5u);
  // The cycle counter keeps counting; the sample time jumps past the missed cycles.
  EXPECT_EQ(reads[3].cycle, 3u);
  // Three missed buffers and the normal step of one make at least four.
  EXPECT_GE(reads[3].input_sample - reads[2].input_sample, 4 * 256.0);
}

TEST_F(IoEngineTest, LateWakeWithinABufferIsMeasured) {
  std::string error;
  ASSERT_TRUE(engine_.configure(config(), &error)) << error;
  ASSERT_EQ(engine_.run_cycles(2, true), 2u);
  // 1 ms, well inside the 5.33 ms that a buffer lasts, so the cycle still runs.
  clock_.make_next_wait_late(1'000'000);
  ASSERT_EQ(engine_.run_cycles(1, true), 1u);
  EXPECT_EQ(stats_.late_max_ns.load(), 1'000'000u);
  // The interval maximum is taken with an exchange, which resets it for the next interval.
  EXPECT_EQ(stats_.interval_late_max_ns.exchange(0), 1'000'000u);
  EXPECT_EQ(stats_.overloads.load(), 0u);
}

TEST_F(IoEngineTest, NewSeedIsCountedAndTheTimelineReanchored) {
  std::string error;
  ASSERT_TRUE(engine_.configure(config(), &error)) << error;
  ASSERT_EQ(engine_.run_cycles(2, true), 2u);
  // The seed jumps from 0 to 5, yet counts as one change: what matters is that it differs, not by
  // how much.
  driver_.seed.store(5);
  ASSERT_EQ(engine_.run_cycles(2, true), 2u);
  EXPECT_EQ(stats_.zts_seed_changes.load(), 1u);
  EXPECT_EQ(stats_.zts_last_seed.load(), 5u);
  EXPECT_EQ(stats_.zts_anomalies.load(), 0u);
}

TEST_F(IoEngineTest, ToneGoesToTheWriteMixAndInputLevelsAreMeasured) {
  OutputSource tone = OutputSource::tone(1000.0, 0.5f);
  engine_.set_output(&tone);
  driver_.input_value = -0.25f;
  std::string error;
  ASSERT_TRUE(engine_.configure(config(), &error)) << error;
  ASSERT_EQ(engine_.run_cycles(4, false), 4u);
  // A 1000 Hz period is 48 frames at 48 kHz, so each 256-frame buffer holds more than five periods
  // and the last one alone reaches the peak.
  EXPECT_NEAR(driver_.last_write_peak(), 0.5f, 1e-3);
  EXPECT_NEAR(level_from_bits(stats_.out_peak.load()), 0.5f, 1e-3);
  // The input is -0.25, so this also shows that the level is taken from the absolute value.
  EXPECT_FLOAT_EQ(level_from_bits(stats_.in_peak.load()), 0.25f);
}

TEST_F(IoEngineTest, NonFiniteInputIsCountedAndLeftOutOfThePeak) {
  driver_.input_value = std::numeric_limits<float>::quiet_NaN();
  std::string error;
  ASSERT_TRUE(engine_.configure(config(), &error)) << error;
  ASSERT_EQ(engine_.run_cycles(1, false), 1u);
  // Counted per sample, not per frame: 256 frames of 2 channels give 512.
  EXPECT_EQ(stats_.in_non_finite.load(), 256u * 2);
  EXPECT_EQ(level_from_bits(stats_.in_peak.load()), 0.0f);
}

TEST_F(IoEngineTest, InputOfTheFirstInputStreamIsRecorded) {
  kel::test::TempDir dir;
  driver_.input_value = 0.125f;
  InputRecorder recorder;
  std::string error;
  ASSERT_TRUE(recorder.start(dir.file("in.wav"), 2, 48000, &error)) << error;
  engine_.set_recorder(&recorder);
  ASSERT_TRUE(engine_.configure(config(), &error)) << error;
  ASSERT_EQ(engine_.run_cycles(4, false), 4u);
  // Finishing comes before the totals are checked and the file is read back.
  ASSERT_TRUE(recorder.finish(&error)) << error;
  EXPECT_EQ(recorder.frames_recorded(), 4u * 256);
  EXPECT_EQ(recorder.frames_dropped(), 0u);
  WavAudio audio;
  ASSERT_TRUE(WavFile::read(dir.file("in.wav"), &audio, &error)) << error;
  EXPECT_EQ(audio.format.channels, 2u);
  ASSERT_EQ(audio.frames(), 4u * 256);
  // 0.125 is a power of two and exact in binary, so an exact comparison works.
  for (float v : audio.samples) ASSERT_EQ(v, 0.125f);
}

TEST_F(IoEngineTest, IoCyclesAllocateNothing) {
  OutputSource tone = OutputSource::tone(440.0, 0.25f);
  engine_.set_output(&tone);
  std::string error;
  ASSERT_TRUE(engine_.configure(config(), &error)) << error;
  // Two cycles run before counting starts, so whatever configuring and the first cycles allocate
  // is left out.
  ASSERT_EQ(engine_.run_cycles(2, true), 2u);
  kel::test::AllocationCounter counter;
  ASSERT_EQ(engine_.run_cycles(100, true), 100u);
  ASSERT_EQ(engine_.run_cycles(100, false), 100u);
  EXPECT_EQ(counter.count(), 0u);
}

// Each case takes a fresh valid configuration and spoils one thing, so a refusal can only come
// from that. The engine must also say why, in a non-empty error.
TEST_F(IoEngineTest, RefusesLayoutsItCannotRun) {
  struct Case {
    const char* name;
    void (*change)(IoEngineConfig&);
  };
  const Case cases[] = {
      {"no buffer", [](IoEngineConfig& c) { c.buffer_frames = 0; }},
      {"huge buffer", [](IoEngineConfig& c) { c.buffer_frames = 1u << 20; }},
      {"no rate", [](IoEngineConfig& c) { c.sample_rate = 0; }},
      {"no streams", [](IoEngineConfig& c) { c.streams.clear(); }},
      {"empty stream", [](IoEngineConfig& c) { c.streams[0].channels = 0; }},
  };
  for (const Case& k : cases) {
    IoEngineConfig c = config();
    k.change(c);
    std::string error;
    EXPECT_FALSE(engine_.configure(c, &error)) << k.name;
    EXPECT_FALSE(error.empty()) << k.name;
  }
}

// The limit of 300 cycles covers both starts together. The first run may be stopped after any
// number of cycles and the second does the rest, so only the total is checked.
TEST_F(IoEngineTest, ConcurrentLockstepThreadRunsExactlyTheCyclesAskedAcrossARestart) {
  std::string error;
  ASSERT_TRUE(engine_.configure(config(), &error)) << error;
  engine_.set_lockstep(300);
  ASSERT_TRUE(engine_.start(&error)) << error;
  engine_.stop();
  ASSERT_TRUE(engine_.configure(config(), &error)) << error;
  ASSERT_TRUE(engine_.start(&error)) << error;
  // Real time, not the fake clock, bounds the wait, so a stuck engine fails the test and does not
  // hang it.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!engine_.finished() && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  engine_.stop();
  EXPECT_TRUE(engine_.finished());
  EXPECT_EQ(stats_.cycles.load(), 300u);
  EXPECT_EQ(driver_.count(kel::platform::four_cc("DoIO"), kWrite), 300u);
  EXPECT_EQ(stats_.thread_starts.load(), 2u);
}

}  // namespace
}  // namespace kel::halhost
