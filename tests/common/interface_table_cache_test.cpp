/*
 * Checks a cache that hands out shared, constant interface tables and rebuilds them from a source
 * once they are old. A hand-moved clock and a query count make each rebuild visible as a new
 * pointer and a higher number. The flag given to get permits the rebuild of an old table; the
 * first table is built whatever the flag says. Threaded tests call hold first, use wait_entered to
 * know that a builder is inside the source, and then call release to let it finish.
 */
#include "common/net/interface_table_cache.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>
#include <vector>

#include "tests/common/fake_interface_source.h"
#include "tests/support/fake_clock.h"

namespace {

using kel::net::InterfaceTable;
using kel::net::InterfaceTableCache;
using kel::test::FakeClock;
using kel::test::FakeInterfaceSource;
using kel::test::inet_record;
using kel::test::ipv4;

constexpr uint64_t kSecond = 1'000'000'000ull;

struct CacheFixture : ::testing::Test {
  std::shared_ptr<FakeInterfaceSource> source = std::make_shared<FakeInterfaceSource>(
      std::vector{inet_record("en0", ipv4(192, 168, 1, 10), ipv4(255, 255, 255, 0))});
  // Starting at 100 s leaves room to move the clock back to an earlier reading without going below
  // zero in unsigned time.
  FakeClock clock{100 * kSecond};
  // Declared after the source and the clock because its initialiser uses both, and members are
  // built in declaration order.
  InterfaceTableCache cache{source, [this] { return clock.now_ns(); }};
};

// At an age of 4,999,999,999 ns the table is still fresh; one nanosecond later it is old. Even
// then get(false) hands out the old table, and only get(true) rebuilds.
TEST_F(CacheFixture, RefreshRebuildsOnlyOnceTheTableIsFiveSecondsOld) {
  const auto first = cache.get(true);
  EXPECT_EQ(source->queries(), 1);
  clock.advance_ns(5 * kSecond - 1);
  EXPECT_EQ(cache.get(true), first);
  clock.advance_ns(1);
  EXPECT_EQ(cache.get(false), first);
  EXPECT_EQ(source->queries(), 1);

  source->set({inet_record("en1", ipv4(10, 0, 0, 1), ipv4(255, 0, 0, 0))}, {});
  const auto second = cache.get(true);
  EXPECT_NE(second, first);
  EXPECT_EQ(source->queries(), 2);
  ASSERT_EQ(second->entries.size(), 1u);
  EXPECT_EQ(second->entries[0].name, "en1");
  ASSERT_EQ(first->entries.size(), 1u);  // a caller's old table lives on unchanged
  EXPECT_EQ(first->entries[0].name, "en0");
  EXPECT_EQ(cache.get(true), second);
}

TEST_F(CacheFixture, NoRefreshNeverRebuildsAnExistingTableButBuildsTheFirst) {
  const auto first = cache.get(false);
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(source->queries(), 1);
  clock.advance_ns(1000 * kSecond);
  EXPECT_EQ(cache.get(false), first);
  EXPECT_EQ(source->queries(), 1);
}

TEST_F(CacheFixture, TableNewerThanTheCallersClockReadingIsNotStale) {
  const auto first = cache.get(true);
  // The table is stamped 100 s and the reading is 10 s. A plain unsigned subtraction would wrap to
  // a huge age and force a rebuild, so this case has to count as fresh.
  clock.set_ns(10 * kSecond);  // a reading taken before the table was published
  EXPECT_EQ(cache.get(true), first);
  EXPECT_EQ(source->queries(), 1);
}

TEST_F(CacheFixture, BuildThatThrowsKeepsThePreviousTableAndAllowsTheNextBuild) {
  const auto first = cache.get(true);
  clock.advance_ns(6 * kSecond);
  // The failed build counts as the second query, and its caller gets the old table instead of an
  // exception. The clock doesn't move before the next call, so a failure must not renew the old
  // table's age, or the third query would not happen.
  source->throw_next();
  EXPECT_EQ(cache.get(true), first);
  const auto second = cache.get(true);
  EXPECT_NE(second, first);
  EXPECT_EQ(source->queries(), 3);
}

TEST_F(CacheFixture, FirstBuildThatThrowsGivesAnEmptyTableAndIsNotCached) {
  source->throw_next();
  const auto empty = cache.get(false);
  ASSERT_NE(empty, nullptr);
  EXPECT_TRUE(empty->entries.empty());
  const auto built = cache.get(false);
  ASSERT_EQ(built->entries.size(), 1u);
  EXPECT_EQ(source->queries(), 2);
}

TEST_F(CacheFixture, ConcurrentCallersOfTheFirstTableGetOneTableBuiltOnce) {
  constexpr int kThreads = 16;
  source->hold();
  std::vector<std::shared_ptr<const InterfaceTable>> got(kThreads);
  std::vector<std::thread> threads;
  // Even threads pass true and odd ones false, since neither kind may start a second build. Each
  // thread writes only its own slot, so got needs no lock and is read after the joins.
  for (int i = 0; i < kThreads; ++i) threads.emplace_back([&, i] { got[i] = cache.get(i % 2 == 0); });
  source->wait_entered(1);
  std::this_thread::sleep_for(std::chrono::milliseconds(50));  // let the others reach the wait
  source->release();
  for (auto& t : threads) t.join();
  EXPECT_EQ(source->queries(), 1);
  ASSERT_NE(got[0], nullptr);
  for (const auto& table : got) EXPECT_EQ(table, got[0]);
  EXPECT_EQ(got[0]->entries.size(), 1u);
}

TEST_F(CacheFixture, ConcurrentCallerDuringARebuildTakesTheOldTableWithoutWaiting) {
  const auto first = cache.get(true);
  clock.advance_ns(5 * kSecond);
  source->hold();
  std::shared_ptr<const InterfaceTable> rebuilt;
  std::thread builder([&] { rebuilt = cache.get(true); });
  // The build behind first was entry one, so entry two means that the builder is now blocked
  // inside the source.
  source->wait_entered(2);
  EXPECT_EQ(cache.get(true), first);  // returns at once although the builder is blocked
  EXPECT_EQ(cache.get(false), first);
  source->release();
  builder.join();
  EXPECT_NE(rebuilt, first);
  EXPECT_EQ(cache.get(false), rebuilt);
  EXPECT_EQ(source->queries(), 2);
}

// The first builder fails and returns an empty table to its own caller alone. The waiter then
// finds no table and builds one itself, which makes two queries, and its table is the one that
// stays cached. The result is the same if the second thread arrives only after the release.
TEST_F(CacheFixture, ConcurrentWaiterBuildsTheFirstTableWhenTheFirstBuilderThrows) {
  source->hold();
  source->throw_next();
  std::shared_ptr<const InterfaceTable> failed, waited;
  std::thread first([&] { failed = cache.get(true); });
  source->wait_entered(1);
  std::thread second([&] { waited = cache.get(true); });
  std::this_thread::sleep_for(std::chrono::milliseconds(50));  // let it reach the wait
  source->release();
  first.join();
  second.join();
  ASSERT_NE(failed, nullptr);
  EXPECT_TRUE(failed->entries.empty());
  ASSERT_NE(waited, nullptr);
  EXPECT_EQ(waited->entries.size(), 1u);
  EXPECT_EQ(source->queries(), 2);
  EXPECT_EQ(cache.get(false), waited);
}

}  // namespace
