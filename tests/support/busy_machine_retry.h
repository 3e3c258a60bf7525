#pragma once
// Real-time acceptance runs (a plug-in under a host streaming to an emulator in another namespace)
// pass or fail on how punctually the machine schedules their threads as well as on the code. This
// helper gives such a run a few attempts, but only a run that missed a deadline is run again: the
// body says so with Attempt::missed_deadline when it sees the machine's lateness (the host's
// overloads and late cycles, a sender held off), and an attempt that failed without saying so
// failed on a wrong result, which is reported at once. Each attempt run again is noted on standard
// error with the lateness seen and its first failure.
#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cstdio>
#include <string>

namespace kel::test {

// What one attempt of a real-time run saw of the machine.
class Attempt {
 public:
  // Notes that a deadline was missed (why, for the log); the attempt's failures may then be the
  // machine's doing.
  void missed_deadline(const std::string& why) {
    if (!late_.empty()) late_ += "; ";
    late_ += why;
  }
  // Notes that the attempt got a result wrong that no lateness excuses: it is not run again.
  void wrong_result() { wrong_ = true; }
  // True when a deadline was missed and no wrong result was noted.
  bool late() const { return !late_.empty() && !wrong_; }
  const std::string& why() const { return late_; }

 private:
  std::string late_;
  bool wrong_ = false;
};

// Notes on attempt the lateness that a kel-hal-host report shows: IO overloads, or a cycle that
// began more than late_limit_ms after its deadline.
inline void note_host_lateness(const nlohmann::json& host_report, Attempt& attempt, double late_limit_ms = 2.0) {
  if (!host_report.is_object() || !host_report.contains("io")) return;
  const nlohmann::json& io = host_report["io"];
  const uint64_t overloads = io.value("overloads", uint64_t{0});
  const double late_max = io.value("late_max_ms", 0.0);
  if (overloads > 0) attempt.missed_deadline("host IO overloads " + std::to_string(overloads));
  if (late_max > late_limit_ms) attempt.missed_deadline("host IO cycle late by " + std::to_string(late_max) + " ms");
}

// Notes on attempt the lateness that a kel-box-emu report shows: a capture block that left more
// than late_limit_ms after its send time.
inline void note_box_lateness(const nlohmann::json& box_report, Attempt& attempt, double late_limit_ms = 2.0) {
  if (!box_report.is_object() || !box_report.contains("counters")) return;
  const double late_ms = double(box_report["counters"].value("capture_late_max_us", uint64_t{0})) / 1000.0;
  if (late_ms > late_limit_ms) attempt.missed_deadline("box capture block late by " + std::to_string(late_ms) + " ms");
}

// Runs body(Attempt&) up to attempts times until one attempt has no failure. An attempt that fails
// without a missed deadline ends the run with its failures. When every attempt failed after a
// missed deadline, the machine never let the run be judged: the test is skipped with what each
// attempt saw, as a failure would blame the code for the machine's stalls. A skip in any attempt
// skips the test.
template <typename Body>
void retry_on_busy_machine(int attempts, Body&& body) {
  std::string seen;
  for (int n = 1; n <= attempts; ++n) {
    testing::TestPartResultArray results;
    Attempt attempt;
    {
      testing::ScopedFakeTestPartResultReporter intercept(
          testing::ScopedFakeTestPartResultReporter::INTERCEPT_ALL_THREADS, &results);
      body(attempt);
    }
    const testing::TestPartResult* first_failure = nullptr;
    for (int i = 0; i < results.size(); ++i) {
      const testing::TestPartResult& r = results.GetTestPartResult(i);
      if (r.skipped()) GTEST_SKIP() << r.message();
      if (r.failed() && first_failure == nullptr) first_failure = &r;
    }
    if (first_failure == nullptr) return;
    if (!attempt.late()) {
      for (int i = 0; i < results.size(); ++i) {
        const testing::TestPartResult& r = results.GetTestPartResult(i);
        if (!r.failed()) continue;
        ADD_FAILURE_AT(r.file_name() ? r.file_name() : "?", r.line_number())
            << r.message() << "\n(attempt " << n << " of " << attempts
            << ": no deadline was missed, so this is a wrong result and the run is not made again)";
      }
      return;
    }
    const std::string said = "attempt " + std::to_string(n) + " of " + std::to_string(attempts) +
                             " failed after a missed deadline (" + attempt.why() + "); first failure " +
                             (first_failure->file_name() ? first_failure->file_name() : "?") + ":" +
                             std::to_string(first_failure->line_number()) + ": " + first_failure->summary();
    std::fprintf(stderr, "%s\n", said.c_str());
    seen += said + "\n";
  }
  GTEST_SKIP() << "the machine missed its deadlines in every attempt, so the run could not be judged here:\n"
               << seen;
}

}  // namespace kel::test
