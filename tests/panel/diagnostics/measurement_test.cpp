/*
 * Drives the measurement job through its life: refused starts, full runs, stop, restart,
 * destruction and a report that cannot be written. The job works on its own thread, so the tests
 * start it, poll status() in real time through eventually(), and then check the final status and
 * the report. Job time comes from FakeMeasurementClock: built with true it lets a run of 30 s
 * finish at once, built with false it holds the job in its first pause until the job is stopped or
 * destroyed.
 */
#include "panel/diagnostics/measurement.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <thread>

#include "observation/measurement_report.h"
#include "tests/panel/diagnostics/fake_measurement_clock.h"
#include "tests/support/temp_dir.h"

namespace {

using namespace kel::driver::measure;
using kel::test::FakeMeasurementClock;
using kel::test::TempDir;

// A box whose traffic flows: each reply carries 100 more packets each way.
MeasurementConfig one_box_config(const std::string& dir) {
  MeasurementConfig c;
  c.box_list = [] { return std::vector<BoxRef>{{"10.0.0.1", "box"}}; };
  // Shared ownership, because the config and its callbacks are copied: all copies must advance the
  // same counter.
  auto packets = std::make_shared<std::atomic<uint64_t>>(0);
  c.fetch_telemetry = [packets](const std::string&) {
    // fetch_add returns the value before the addition, so the replies carry 0, 100, 200 and so on.
    const std::string n = std::to_string(packets->fetch_add(100));
    return std::optional<std::string>(R"({"ok":true,"packets_sent":)" + n + R"(,"packets_received":)" + n + "}");
  };
  c.report_dir = dir;
  return c;
}

// Polls up to 5000 times, 2 ms apart, so a job that hangs fails the test after ten seconds or a
// little more.
template <typename Predicate>
bool eventually(Predicate p) {
  for (int i = 0; i < 5000; ++i) {
    if (p()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return false;
}

// Failure counts as finished too, so callers check afterwards which of the two end states was
// reached.
bool finished(Measurement& m) {
  const int32_t s = m.status().state;
  return s == kDone || s == kFailed;
}

TEST(MeasurementJob, RefusesBadSecondsNoBoxAndBusy) {
  TempDir dir;
  // This clock keeps the accepted run in its pause, so the second start below is sure to find the
  // job busy.
  auto clock = std::make_shared<FakeMeasurementClock>(false);
  MeasurementConfig c = one_box_config(dir.path());
  Measurement job(c, clock);
  std::string error = "untouched";
  EXPECT_FALSE(job.start(45, &error));
  EXPECT_EQ(error, "bad_value");
  EXPECT_EQ(job.status().state, kIdle);

  MeasurementConfig empty = c;
  empty.box_list = [] { return std::vector<BoxRef>{}; };
  Measurement no_box(empty, clock);
  EXPECT_FALSE(no_box.start(30, &error));
  EXPECT_EQ(error, "no_box");

  error = "untouched";
  ASSERT_TRUE(job.start(30, &error));
  EXPECT_EQ(error, "untouched");
  // 120 is an accepted length, so only the run in progress can be the reason for the refusal.
  EXPECT_FALSE(job.start(120, &error));
  EXPECT_EQ(error, "busy");
  job.request_stop();
  ASSERT_TRUE(eventually([&] { return finished(job); }));
}

TEST(MeasurementJob, ThirtySecondRunTicksAboutEverySecond) {
  TempDir dir;
  auto clock = std::make_shared<FakeMeasurementClock>(true);
  Measurement job(one_box_config(dir.path()), clock);
  std::string error;
  ASSERT_TRUE(job.start(30, &error));
  ASSERT_TRUE(eventually([&] { return finished(job); }));
  const MeasurementStatus s = job.status();
  EXPECT_EQ(s.state, kDone);
  // Ticks fall at 0, 1, ... 30 s, both ends included: 31 samples with 30 pauses between them.
  EXPECT_EQ(s.samples, 31);
  EXPECT_EQ(s.elapsed_s, 30);
  EXPECT_EQ(s.requested_s, 30);
  EXPECT_EQ(s.verdict.code, "clean");
  EXPECT_EQ(s.verdict.text, "Чисто: за 30 с пропусков звука не найдено.");
  EXPECT_EQ(s.report_path, dir.path() + "/" + measurement_report_name(1767225600));
  EXPECT_TRUE(std::filesystem::exists(s.report_path));
  EXPECT_EQ(clock->waits(), 30 + 1);  // 30 pauses and the settle
}

TEST(MeasurementJob, SilentBoxStretchesEveryTick) {
  TempDir dir;
  auto clock = std::make_shared<FakeMeasurementClock>(true);
  MeasurementConfig c = one_box_config(dir.path());
  // The callback moves the clock itself: 1.5 s of request plus the 1 s pause make a tick of 2.5 s,
  // and 30 / 2.5 = 12 intervals give 13 samples.
  c.fetch_telemetry = [clock](const std::string&) {
    clock->advance_ms(1500);  // the request's time-out
    return std::optional<std::string>();
  };
  Measurement job(c, clock);
  std::string error;
  ASSERT_TRUE(job.start(30, &error));
  ASSERT_TRUE(eventually([&] { return finished(job); }));
  const MeasurementStatus s = job.status();
  EXPECT_EQ(s.samples, 13);  // ticks at 0, 2.5, ... 30 s
  EXPECT_EQ(s.verdict.code, "no_box");
  // Hearing nothing from the box is a verdict, not a failure of the job.
  EXPECT_EQ(s.state, kDone);
}

TEST(MeasurementJob, StopDuringThePauseEndsAtOnceWithoutSettling) {
  TempDir dir;
  auto clock = std::make_shared<FakeMeasurementClock>(false);
  Measurement job(one_box_config(dir.path()), clock);
  std::string error;
  ASSERT_TRUE(job.start(120, &error));
  // Once the worker waits, the first sample is in and the clock stands still, hence one sample and
  // zero elapsed seconds below.
  ASSERT_TRUE(eventually([&] { return clock->waiting(); }));
  EXPECT_EQ(job.status().samples, 1);
  job.request_stop();
  ASSERT_TRUE(eventually([&] { return finished(job); }));
  const MeasurementStatus s = job.status();
  EXPECT_EQ(s.state, kDone);
  EXPECT_EQ(s.elapsed_s, 0);
  // The one wait is the interrupted pause; settling would have made it two.
  EXPECT_EQ(clock->waits(), 1);  // no settle
  EXPECT_FALSE(s.report_path.empty());
}

TEST(MeasurementJob, RestartJoinsTheOldWorkerAndClearsTheResult) {
  TempDir dir;
  auto clock = std::make_shared<FakeMeasurementClock>(true);
  // Declared before the job, which holds references to both through box_list, so that they outlive
  // its worker.
  std::atomic<int> calls{0};
  std::atomic<bool> release{false};
  MeasurementConfig c = one_box_config(dir.path());
  c.box_list = [&] {
    // Each run asks for the list twice, once inside start() and once on the worker, so call 4 is
    // the second run's worker. If the number of calls changes, this count must follow: holding the
    // call inside start() would hang the test, because release is set only after start() returns.
    if (++calls == 4)  // the second run's own list: hold it until the test has looked
      while (!release.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return std::vector<BoxRef>{{"10.0.0.1", "box"}};
  };
  Measurement job(c, clock);
  std::string error;
  ASSERT_TRUE(job.start(30, &error));
  ASSERT_TRUE(eventually([&] { return finished(job); }));
  ASSERT_FALSE(job.status().report_path.empty());
  ASSERT_TRUE(job.start(30, &error));
  // With the worker held, nothing of the second run has been recorded yet, so any leftover value
  // here would come from the first run.
  const MeasurementStatus s = job.status();
  EXPECT_EQ(s.state, kRunning);
  EXPECT_EQ(s.samples, 0);
  EXPECT_EQ(s.verdict.code, "");
  EXPECT_EQ(s.report_path, "");
  release.store(true);
  ASSERT_TRUE(eventually([&] { return finished(job); }));
  EXPECT_EQ(job.status().state, kDone);
}

TEST(MeasurementJob, DestructionMidRunWaitsForTheReport) {
  TempDir dir;
  auto clock = std::make_shared<FakeMeasurementClock>(false);
  {
    Measurement job(one_box_config(dir.path()), clock);
    std::string error;
    ASSERT_TRUE(job.start(600, &error));
    ASSERT_TRUE(eventually([&] { return clock->waiting(); }));
  }
  // Checked without polling: the destructor must have ended the pause and waited for the report
  // before the scope closed.
  EXPECT_EQ(list_measurement_reports(dir.path(), 5).size(), 1u);
}

TEST(MeasurementJob, UnwritableReportEndsFailedWithVerdict) {
  TempDir dir;
  ASSERT_TRUE(kel::test::write_file(dir.file("file"), "x"));
  auto clock = std::make_shared<FakeMeasurementClock>(true);
  // A directory cannot be created beneath a regular file, which holds whatever rights the test
  // runs with.
  Measurement job(one_box_config(dir.file("file") + "/reports"), clock);
  std::string error;
  ASSERT_TRUE(job.start(30, &error));
  ASSERT_TRUE(eventually([&] { return finished(job); }));
  const MeasurementStatus s = job.status();
  EXPECT_EQ(s.state, kFailed);
  // The verdict is kept although the report could not be saved.
  EXPECT_EQ(s.verdict.code, "clean");
  EXPECT_EQ(s.report_path, "");
}

TEST(MeasurementJob, MixerSnapshotsAreTakenAtStartAndEnd) {
  TempDir dir;
  auto clock = std::make_shared<FakeMeasurementClock>(true);
  MeasurementConfig c = one_box_config(dir.path());
  std::atomic<int> xruns{10};
  std::atomic<int> diag_calls{0};
  // The mixer source is read twice, giving 10 and then 15, so the verdict gets 5 gaps and the
  // report keeps the later value. The diag source is read once, and a source with no function is
  // written as null.
  c.snapshot_sources = {
      {"mixer_server", [&] { return "{\"xruns\": " + std::to_string(xruns.fetch_add(5)) + "}"; }},
      {"stagebox_diag", [&] { ++diag_calls; return std::string("{}"); }},
      {"clock_anchors", {}},
  };
  Measurement job(c, clock);
  std::string error;
  ASSERT_TRUE(job.start(30, &error));
  ASSERT_TRUE(eventually([&] { return finished(job); }));
  const MeasurementStatus s = job.status();
  EXPECT_EQ(s.verdict.mixer_gaps, 5u);
  EXPECT_EQ(diag_calls.load(), 1);
  const std::string report = kel::test::read_file(s.report_path);
  EXPECT_NE(report.find("\"extra\": {\"mixer_server\": {\"xruns\": 15}, \"stagebox_diag\": {}, \"clock_anchors\": null}"),
            std::string::npos);
}

}  // namespace
