/*
 * Tests the retry helper against a table of scripted attempts. For each case a fake reporter
 * catches what the helper reports, so an expected failure or skip does not become this test's own
 * result. The number of body runs, the verdict and the message are then compared with the row.
 */
#include "tests/support/busy_machine_retry.h"

#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// One attempt's outcome, as a body would see it.
struct Outcome {
  bool fails;
  bool late;
};

struct Case {
  const char* name;
  std::vector<Outcome> attempts;  // what each call of the body does, in order
  int calls;                      // how many times the body must be run
  bool failed;                    // the test reports a failure
  bool skipped;                   // the test reports a skip
  const char* said;               // a piece of the reported message, or ""
};

TEST(BusyMachineRetry, RunsAgainOnlyAfterAMissedDeadlineAndSkipsWhenEveryAttemptMissedOne) {
  // Lateness alone never causes another run: the second case is late but passes, so its body runs
  // once.
  const Case cases[] = {
      {"passes at once", {{false, false}}, 1, false, false, ""},
      {"passes at once though late", {{false, true}}, 1, false, false, ""},
      {"late failures, then a pass", {{true, true}, {true, true}, {false, false}}, 3, false, false, ""},
      {"a failure on time is a wrong result", {{true, false}}, 1, true, false, "wrong result"},
      {"late, then a failure on time", {{true, true}, {true, false}}, 2, true, false, "attempt 2 of 3"},
      {"late in every attempt", {{true, true}, {true, true}, {true, true}}, 3, false, true, "every attempt"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    int calls = 0;
    testing::TestPartResultArray results;
    {
      // The helper puts its own reporter inside this one for each attempt; only what it reports
      // after removing that one arrives here.
      testing::ScopedFakeTestPartResultReporter intercept(testing::ScopedFakeTestPartResultReporter::INTERCEPT_ALL_THREADS,
                                                          &results);
      kel::test::retry_on_busy_machine(3, [&](kel::test::Attempt& attempt) {
        // Each call takes the next scripted outcome, so a row needs as many outcomes as the helper
        // makes calls.
        const Outcome o = c.attempts[size_t(calls++)];
        if (o.late) attempt.missed_deadline("box capture block late by 12 ms");
        if (o.fails) ADD_FAILURE() << "verdict issues";
      });
    }
    EXPECT_EQ(calls, c.calls);
    bool failed = false, skipped = false;
    std::string said;
    for (int i = 0; i < results.size(); ++i) {
      failed = failed || results.GetTestPartResult(i).failed();
      skipped = skipped || results.GetTestPartResult(i).skipped();
      said += results.GetTestPartResult(i).message();
    }
    EXPECT_EQ(failed, c.failed) << said;
    EXPECT_EQ(skipped, c.skipped) << said;
    EXPECT_NE(said.find(c.said), std::string::npos) << said;
    // A skip must also say what lateness was seen, not only that every attempt was late.
    if (c.skipped) {
      EXPECT_NE(said.find("late by 12 ms"), std::string::npos) << said;
    }
  }
}

}  // namespace
