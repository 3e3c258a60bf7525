/*
 * Checks the JSON replies of the measurement routes against a real Measurement whose boxes,
 * telemetry and clock are fakes. A start is refused or begins a run, the status is read while
 * idle, running and done, and a stop is accepted in the idle state too. Runs go on after the start
 * reply, so tests wait with ended() before they look at results or let the job go.
 */
#include "panel/app/measurement_routes.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "tests/panel/diagnostics/fake_measurement_clock.h"
#include "tests/support/temp_dir.h"

namespace {

using namespace kel::driver;
using kel::driver::measure::BoxRef;
using kel::driver::measure::Measurement;
using kel::driver::measure::MeasurementConfig;
using kel::test::FakeMeasurementClock;

MeasurementConfig config_with_boxes(const std::string& dir, size_t boxes) {
  MeasurementConfig c;
  c.box_list = [boxes] { return std::vector<BoxRef>(boxes, BoxRef{"10.0.0.1", "box"}); };
  // Shared ownership keeps the counter alive after this function returns and common to copies of
  // the callback. Fetches give 0, 100, 200 and so on, with sent equal to received, so no loss
  // shows.
  auto packets = std::make_shared<std::atomic<uint64_t>>(0);
  c.fetch_telemetry = [packets](const std::string&) {
    const std::string n = std::to_string(packets->fetch_add(100));
    return std::optional<std::string>(R"({"ok":true,"packets_sent":)" + n + R"(,"packets_received":)" + n + "}");
  };
  c.report_dir = dir;
  return c;
}

bool ended(Measurement& job) {
  // Gives up after at least 10 s (5000 times 2 ms). True covers failed runs too, so a caller that
  // needs success checks the state itself.
  for (int i = 0; i < 5000; ++i) {
    const int32_t s = job.status().state;
    if (s == measure::kDone || s == measure::kFailed) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return false;
}

TEST(MeasurementRoutes, StatusBeforeAnyRunAndStopWhenIdle) {
  // Declared before the job, so the report folder outlives it.
  kel::test::TempDir dir;
  Measurement job(config_with_boxes(dir.path(), 1), std::make_shared<FakeMeasurementClock>(false));
  EXPECT_EQ(measure_status_json(job),
            R"({"ok":true,"state":"idle","requested_s":0,"elapsed_s":0,"samples":0,"verdict":null,"path":""})");
  EXPECT_EQ(panel_measure_stop(job), R"({"ok":true})");
  EXPECT_EQ(job.status().state, measure::kIdle);
}

TEST(MeasurementRoutes, StartRefusalsCarryTheSecondsText) {
  kel::test::TempDir dir;
  Measurement none(config_with_boxes(dir.path(), 0), std::make_shared<FakeMeasurementClock>(false));
  EXPECT_EQ(panel_measure_start({{"seconds", "30"}}, none), R"({"ok":false,"error":"measure_no_box","detail":"30"})");

  Measurement job(config_with_boxes(dir.path(), 1), std::make_shared<FakeMeasurementClock>(false));
  struct Row {
    std::map<std::string, std::string> query;
    const char* body;
  };
  // The detail repeats the text as sent, not a parsed number. A missing and an empty value look
  // alike; 45 is a number but no accepted duration, and signs or exponents are refused.
  const Row rows[] = {
      {{}, R"({"ok":false,"error":"bad_value","detail":""})"},
      {{{"seconds", ""}}, R"({"ok":false,"error":"bad_value","detail":""})"},
      {{{"seconds", "45"}}, R"({"ok":false,"error":"bad_value","detail":"45"})"},
      {{{"seconds", "-30"}}, R"({"ok":false,"error":"bad_value","detail":"-30"})"},
      {{{"seconds", "1e2"}}, R"({"ok":false,"error":"bad_value","detail":"1e2"})"},
      {{{"seconds", "+30"}}, R"({"ok":false,"error":"bad_value","detail":"+30"})"},
      {{{"seconds", "99999999999999999999"}}, R"({"ok":false,"error":"bad_value","detail":"99999999999999999999"})"},
  };
  for (const Row& r : rows) EXPECT_EQ(panel_measure_start(r.query, job), r.body);
  // None of the refused starts may leave the job changed.
  EXPECT_EQ(job.status().state, measure::kIdle);

  ASSERT_EQ(panel_measure_start({{"seconds", "30"}}, job), R"({"ok":true})");
  EXPECT_EQ(panel_measure_start({{"seconds", "120"}}, job), R"({"ok":false,"error":"measure_busy","detail":"120"})");
  const std::string running = measure_status_json(job);
  // Still 30: the refused start with 120 did not touch the running request.
  EXPECT_NE(running.find(R"("state":"running","requested_s":30)"), std::string::npos) << running;
  EXPECT_NE(running.find(R"("verdict":null)"), std::string::npos) << running;
  EXPECT_EQ(panel_measure_stop(job), R"({"ok":true})");
  ASSERT_TRUE(ended(job));
}

TEST(MeasurementRoutes, FinishedRunShowsItsVerdictAndReport) {
  kel::test::TempDir dir;
  Measurement job(config_with_boxes(dir.path(), 1), std::make_shared<FakeMeasurementClock>(true));
  ASSERT_EQ(panel_measure_start({{"seconds", "30"}}, job), R"({"ok":true})");
  ASSERT_TRUE(ended(job));
  const measure::MeasurementStatus s = job.status();
  ASSERT_EQ(s.state, measure::kDone);
  const std::string text = measure_status_json(job);
  // Expected text is built from the job's own status, so the test holds whichever verdict the run
  // reaches.
  const std::string verdict = std::string(R"("verdict":{"code":")") + s.verdict.code + "\"";
  EXPECT_NE(text.find(verdict), std::string::npos) << text;
  // The path is compared without JSON escaping, so the folder's name must not need any.
  EXPECT_NE(text.find(",\"duration_s\":" + std::to_string(s.elapsed_s) + "},\"path\":\"" + s.report_path + "\"}"),
            std::string::npos)
      << text;
  EXPECT_FALSE(s.report_path.empty());
}

}  // namespace
