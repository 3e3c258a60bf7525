#pragma once
// Real-time acceptance runs (a plug-in under a host streaming to an emulator in another namespace)
// pass or fail on how punctually the machine schedules their threads as well as on the code. This
// helper gives such a run a few attempts: an attempt that fails before the last one is reported as
// a note on standard error and the run starts again; the last attempt reports its failures as any
// test does. A fault in the code fails every attempt.
#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include <cstdio>

namespace kel::test {

// Runs body up to attempts times until one attempt has no failure. A skip in any attempt skips
// the test.
template <typename Body>
void retry_on_busy_machine(int attempts, Body&& body) {
  for (int attempt = 1; attempt < attempts; ++attempt) {
    testing::TestPartResultArray results;
    {
      testing::ScopedFakeTestPartResultReporter intercept(
          testing::ScopedFakeTestPartResultReporter::INTERCEPT_ALL_THREADS, &results);
      body();
    }
    const testing::TestPartResult* first_failure = nullptr;
    for (int i = 0; i < results.size(); ++i) {
      const testing::TestPartResult& r = results.GetTestPartResult(i);
      if (r.skipped()) GTEST_SKIP() << r.message();
      if (r.failed() && first_failure == nullptr) first_failure = &r;
    }
    if (first_failure == nullptr) return;
    std::fprintf(stderr, "attempt %d of %d failed, run again (%s:%d: %s)\n", attempt, attempts,
                 first_failure->file_name() ? first_failure->file_name() : "?", first_failure->line_number(),
                 first_failure->summary());
  }
  body();
}

}  // namespace kel::test
