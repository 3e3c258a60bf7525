/*
 * Tests DriverLog from logf() through its ring to the files on disk. Most tests keep the
 * background writer off, so lines wait in the ring until drain() or the destructor writes them,
 * and a clock set by the test makes the prefixes predictable. Log paths lie in a temporary folder,
 * chosen directly or through environment variables. The last part runs eight producer threads
 * against a live writer or a busy drainer and then accounts for each call as one intact line or
 * one counted drop.
 */
#include "driver/core/driver_log.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "common/build/build_stamp.h"
#include "tests/support/alloc_counter.h"
#include "tests/support/temp_dir.h"

#if defined(__SANITIZE_THREAD__)
// GCC announces ThreadSanitizer by a macro, Clang through __has_feature. That test sits in a
// nested #if because a preprocessor without __has_feature could not parse it on the same line. The
// result lowers the call counts of the concurrent tests.
#define KEL_UNDER_TSAN 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define KEL_UNDER_TSAN 1
#endif
#endif

namespace kel::driver {
namespace {

using test::read_file;
using test::ScopedEnv;
using test::TempDir;
using test::write_file;

constexpr int64_t kBaseSec = 1700000000;  // 2023-11-14T22:13:20Z

// A clock that shows whatever time the test sets.
class FakeLogClock final : public ILogClock {
 public:
  // The three values are stored one at a time, so set() belongs between log calls on the logging
  // thread, as the tests use it; a concurrent reader could see a mixture.
  void set(int64_t sec, long nsec, uint64_t mono) {
    sec_.store(sec);
    nsec_.store(nsec);
    mono_.store(mono);
  }
  timespec wall() override {
    timespec ts{};
    ts.tv_sec = time_t(sec_.load());
    ts.tv_nsec = nsec_.load();
    return ts;
  }
  uint64_t mono_ns() override { return mono_.load(); }

 private:
  std::atomic<int64_t> sec_{kBaseSec};
  std::atomic<long> nsec_{0};
  std::atomic<uint64_t> mono_{1000};
};

// A clock that, once armed, holds the next caller inside wall() until released: the caller's slot
// stays in the middle of being written.
class HoldingLogClock final : public ILogClock {
 public:
  void arm() { armed_.store(true); }
  // Returns once a caller is inside wall(); held_ stays true, so an earlier arrival is not missed.
  void wait_until_held() {
    std::unique_lock<std::mutex> lock(mutex_);
    cv_.wait(lock, [this] { return held_; });
  }
  void release() {
    std::lock_guard<std::mutex> lock(mutex_);
    released_ = true;
    cv_.notify_all();
  }
  timespec wall() override {
    // The exchange lets one caller take the hold; later callers pass, which is how the test thread
    // can log and drain meanwhile.
    if (armed_.exchange(false)) {
      std::unique_lock<std::mutex> lock(mutex_);
      held_ = true;
      cv_.notify_all();
      // Waiting gives up the mutex, so release() can take it. released_ is never cleared: one
      // object can hold one caller.
      cv_.wait(lock, [this] { return released_; });
    }
    timespec ts{};
    ts.tv_sec = time_t(kBaseSec);
    return ts;
  }
  uint64_t mono_ns() override { return 1; }

 private:
  std::atomic<bool> armed_{false};
  std::mutex mutex_;
  std::condition_variable cv_;
  bool held_ = false;
  bool released_ = false;
};

// Sets the time zone for the life of the object.
class ScopedTimeZone {
 public:
  explicit ScopedTimeZone(const char* tz) : env_(std::make_unique<ScopedEnv>("TZ", tz)) { tzset(); }
  ~ScopedTimeZone() {
    // The variable must be restored before tzset() reads it again. As a plain member env_ would be
    // destroyed only after this body, too late for that.
    env_.reset();
    tzset();
  }

 private:
  std::unique_ptr<ScopedEnv> env_;
};

// The writer is off, so lines reach the file through drain() or destruction. An empty path leaves
// the choice to KEL_DRIVER_LOG_FILE and the built-in places.
std::unique_ptr<DriverLog> make_log(const std::string& path, ILogClock* clock = nullptr) {
  DriverLog::Options options;
  options.path = path;
  options.start_writer = false;
  options.clock = clock;
  return std::make_unique<DriverLog>(options);
}

// Splits at newlines. A final piece without one still counts and an empty line is kept, so a,
// newline, newline, b gives three entries.
std::vector<std::string> lines_of(const std::string& content) {
  std::vector<std::string> lines;
  size_t start = 0;
  while (start < content.size()) {
    size_t nl = content.find('\n', start);
    if (nl == std::string::npos) nl = content.size();
    lines.push_back(content.substr(start, nl - start));
    start = nl + 1;
  }
  return lines;
}

// The text after the "[...] " prefix of a log line (the whole line when it has no prefix).
std::string text_of(const std::string& line) {
  if (line.empty() || line[0] != '[') return line;
  const size_t end = line.find("] ");
  // The first match ends the prefix, so later brackets in the message stay. A drop warning loses
  // its [WARNING] tag here, which is why its checks use the raw line.
  return end == std::string::npos ? line : line.substr(end + 2);
}

// The last line of a file, without reading all of it.
std::string last_line(const std::string& path) {
  std::ifstream in(path, std::ios::binary | std::ios::ate);
  const std::streamoff size = in.tellg();
  // 1024 bytes are enough for the last line to be whole, as a text is cut at 255 bytes; earlier
  // pieces may be partial and are not used.
  const std::streamoff from = size > 1024 ? size - 1024 : 0;
  in.seekg(from);
  std::string tail(size_t(size - from), '\0');
  in.read(tail.data(), std::streamsize(tail.size()));
  const auto lines = lines_of(tail);
  return lines.empty() ? std::string() : lines.back();
}

std::string banner() { return std::string("=== KelvaneAudio driver log started === build=") + kBuildStamp; }

// The prefix for kBaseSec + sec_offset (sec_offset < 40) and ms milliseconds, in UTC, with the
// mono value that FakeLogClock is given by at().
uint64_t mono_at(int sec_offset, int ms) { return uint64_t(sec_offset) * 1000000000ull + uint64_t(ms) * 1000000ull + 7; }
// Rebuilds the prefix the log should write: an offset of 1 s and 100 ms gives second 21, .100 and
// mono=1100000007.
std::string prefix_at(int sec_offset, int ms, uint32_t ep = 0, uint64_t seq = 0) {
  char buf[160];
  std::snprintf(buf, sizeof buf, "[2023-11-14T22:13:%02d.%03d+0000 mono=%llu ep=%u seq=%llu]", 20 + sec_offset, ms,
                static_cast<unsigned long long>(mono_at(sec_offset, ms)), ep, static_cast<unsigned long long>(seq));
  return buf;
}
void at(FakeLogClock& clock, int sec_offset, int ms) {
  // The extra 999 ns lie below the millisecond shown in the prefix and must leave no trace there.
  clock.set(kBaseSec + sec_offset, long(ms) * 1000000l + 999, mono_at(sec_offset, ms));
}

TEST(DriverLog, FirstDrainWritesTheStartBannerWithTheBuildStamp) {
  ScopedTimeZone tz("UTC0");
  TempDir dir;
  FakeLogClock clock;
  at(clock, 0, 5);
  auto log = make_log(dir.file("drv.log"), &clock);
  EXPECT_STREQ(log->path(), dir.file("drv.log").c_str());
  EXPECT_STREQ(log->lifecycle_path(), dir.file("drv.log.lifecycle").c_str());
  log->drain();
  // Nothing was logged, so both files hold the banner alone.
  const std::string expected = prefix_at(0, 5) + " " + banner() + "\n";
  EXPECT_EQ(read_file(dir.file("drv.log")), expected);
  EXPECT_EQ(read_file(dir.file("drv.log.lifecycle")), expected);
}

TEST(DriverLog, BuildStampHasVersionTagAndBuildMetadata) {
  const std::string stamp = kBuildStamp;
  const size_t dash = stamp.find('-');
  const size_t plus = stamp.find('+');
  ASSERT_NE(dash, std::string::npos);
  ASSERT_NE(plus, std::string::npos);
  ASSERT_LT(dash, plus);
  int major = -1, minor = -1, patch = -1;
  char tail = 0;
  // The %c is there to fail: a result of 3 proves that nothing follows the third number, while
  // 1.2.3x would give 4.
  EXPECT_EQ(std::sscanf(stamp.substr(0, dash).c_str(), "%d.%d.%d%c", &major, &minor, &patch, &tail), 3);
  EXPECT_GT(plus - dash, 1u);
  const std::string meta = stamp.substr(plus + 1);
  EXPECT_NE(meta.find('.'), std::string::npos);
  EXPECT_EQ(meta.find_first_not_of("0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ.-"), std::string::npos);
}

TEST(DriverLog, PrefixCarriesLocalTimeMillisecondsZoneMonoEpochAndSeq) {
  struct Case {
    const char* tz;
    const char* expected;
  };
  // POSIX zone strings count west as positive, so <+03>-3 lies three hours east and moves 22:13 to
  // 01:13 on the next day, while EST5 gives 17:13.
  const Case cases[] = {
      {"UTC0", "[2023-11-14T22:13:20.987+0000 mono=123456789 ep=3 seq=77] hello"},
      {"<+03>-3", "[2023-11-15T01:13:20.987+0300 mono=123456789 ep=3 seq=77] hello"},
      {"EST5", "[2023-11-14T17:13:20.987-0500 mono=123456789 ep=3 seq=77] hello"},
  };
  for (const Case& c : cases) {
    ScopedTimeZone tz(c.tz);
    TempDir dir;
    FakeLogClock clock;
    // 987654321 ns must print as .987: the fraction is cut, where rounding would give .988.
    clock.set(kBaseSec, 987654321, 123456789);
    auto log = make_log(dir.file("drv.log"), &clock);
    log->set_epoch_seq(3, 77);
    EXPECT_EQ(log->epoch(), 3u);
    EXPECT_EQ(log->seq(), 77u);
    log->logf("hello");
    log->drain();
    const auto lines = lines_of(read_file(dir.file("drv.log")));
    ASSERT_EQ(lines.size(), 2u) << c.tz;
    // The banner keeps zeros although the epoch and sequence were set before the first drain.
    EXPECT_NE(lines[0].find(" ep=0 seq=0] "), std::string::npos) << lines[0];
    EXPECT_EQ(lines[1], c.expected) << c.tz;
  }
}

TEST(DriverLog, FiveThousandCallsBetweenTwoDrainsKeepTheRingAndDropThe904Newest) {
  TempDir dir;
  auto log = make_log(dir.file("drv.log"));
  log->drain();
  for (int i = 0; i < 5000; ++i) log->logf("entry %d", i);
  log->drain();
  const auto lines = lines_of(read_file(dir.file("drv.log")));
  // The banner, one warning and the 4096 lines the ring holds; 5000 - 4096 = 904 are lost.
  ASSERT_EQ(lines.size(), 2u + 4096u);
  EXPECT_EQ(text_of(lines[0]), banner());
  EXPECT_EQ(lines[1], "[WARNING] DriverLog dropped 904 entries due to ring overflow");
  for (int k = 0; k < 4096; ++k) {
    // Calls 4096 to 4999 are the lost ones. The kept lines start with entry 904 at k = 0, reach
    // 4095 at k = 3191 and go on with entries 0 to 903 from k = 3192.
    const int call = k < 4096 - 904 ? 904 + k : k - (4096 - 904);
    ASSERT_EQ(text_of(lines[2 + k]), "entry " + std::to_string(call)) << "line " << 2 + k;
  }
}

TEST(DriverLog, RepeatedLinesAreFoldedIntoReports) {
  ScopedTimeZone tz("UTC0");
  struct Log {
    const char* text;
    int sec;
    int ms;
  };
  struct Case {
    const char* name;
    // One inner list is what gets logged between two drains.
    std::vector<std::vector<Log>> drains;
    std::vector<std::string> expected;
  };
  auto line = [](const char* text, int sec, int ms) { return prefix_at(sec, ms) + " " + text; };
  auto report = [](const char* count, int sec, int ms) {
    return prefix_at(sec, ms) + " --- last message repeated " + count + " ---";
  };
  std::vector<Log> ten;
  for (int i = 0; i < 10; ++i) ten.push_back({"A", 1, 100 + i * 10});
  // A report carries the time of the last repeat it counts: ten lines from 1.100 to 1.190 give the
  // first one and 9 times at 1.190. With repeats at 1.500, 2.100 and 2.200 the second brings a
  // report of 2, and the end of the drain reports the one left. Lines at 1.900 and 3.000 are only
  // 1.1 s apart, yet the later one starts anew.
  const Case cases[] = {
      {"ten in one second", {ten}, {line("A", 1, 100), report("9 times", 1, 190)}},
      {"single repeat says time", {{{"A", 1, 0}, {"A", 1, 500}}}, {line("A", 1, 0), report("1 time", 1, 500)}},
      {"other text ends the run", {{{"A", 1, 0}, {"A", 1, 1}, {"A", 1, 2}, {"B", 1, 3}}},
       {line("A", 1, 0), report("2 times", 1, 2), line("B", 1, 3)}},
      {"report at most once per second",
       {{{"A", 1, 0}, {"A", 1, 500}, {"A", 2, 100}, {"A", 2, 200}}},
       {line("A", 1, 0), report("2 times", 2, 100), report("1 time", 2, 200)}},
      {"two seconds later is a new line", {{{"A", 1, 900}, {"A", 3, 0}}}, {line("A", 1, 900), line("A", 3, 0)}},
      {"earlier wall time is a new line", {{{"A", 5, 0}, {"A", 4, 0}}}, {line("A", 5, 0), line("A", 4, 0)}},
      {"next drain folds after a drain without repeats",
       {{{"A", 1, 0}}, {{"A", 1, 600}}},
       {line("A", 1, 0), report("1 time", 1, 600)}},
      {"next drain starts anew after a drain that reported repeats",
       {{{"A", 1, 0}, {"A", 1, 100}}, {{"A", 1, 200}}},
       {line("A", 1, 0), report("1 time", 1, 100), line("A", 1, 200)}},
  };
  for (const Case& c : cases) {
    TempDir dir;
    FakeLogClock clock;
    at(clock, 0, 0);
    auto log = make_log(dir.file("drv.log"), &clock);
    log->drain();
    for (const auto& drain : c.drains) {
      for (const Log& l : drain) {
        at(clock, l.sec, l.ms);
        log->logf("%s", l.text);
      }
      log->drain();
    }
    auto lines = lines_of(read_file(dir.file("drv.log")));
    ASSERT_FALSE(lines.empty()) << c.name;
    lines.erase(lines.begin());
    EXPECT_EQ(lines, c.expected) << c.name;
  }
}

TEST(DriverLog, OnlyLifecycleLinesReachTheLifecycleFile) {
  ScopedTimeZone tz("UTC0");
  TempDir dir;
  FakeLogClock clock;
  at(clock, 0, 0);
  auto log = make_log(dir.file("drv.log"), &clock);
  log->logf("Bridge: \xd1\x81\xd1\x82\xd0\xb0\xd1\x80\xd1\x82 %s:%u \xe2\x86\x92 :%u", "10.0.0.2", 6130u, 6131u);
  log->logf("Bridge started: %s:%u \xe2\x86\x92 :%u [%s]", "10.0.0.2", 6130u, 6131u, "ok");
  log->logf("StartIO: client=%u sr=%.0f buf=%u bridge=%s", 3u, 48000.0, 128u, "RUNNING");
  log->logf("Stagebox#%zu StopIO: client=%u", size_t(1), 3u);
  log->logf("Stagebox#0 apply_sample_rate 96000");
  log->logf("Stagebox#0 [FlightIncident] kind=gap");
  log->drain();
  const std::string p = prefix_at(0, 0) + " ";
  // Neither Bridge line belongs here. StartIO and StopIO lines qualify, with the Stagebox prefix
  // or without it, as do the sample rate and [FlightIncident] lines and the banner.
  EXPECT_EQ(read_file(dir.file("drv.log.lifecycle")),
            p + banner() + "\n" + p + "StartIO: client=3 sr=48000 buf=128 bridge=RUNNING\n" + p +
                "Stagebox#1 StopIO: client=3\n" + p + "Stagebox#0 apply_sample_rate 96000\n" + p +
                "Stagebox#0 [FlightIncident] kind=gap\n");
  EXPECT_EQ(lines_of(read_file(dir.file("drv.log"))).size(), 7u);
}

// A lifecycle file of the given size made of lines of varying length.
std::string old_lifecycle(size_t size) {
  std::string s;
  for (int k = 0; s.size() < size; ++k) s += "old line " + std::to_string(k) + " " + std::string(k % 37, 'x') + "\n";
  // Gives the exact byte count, which usually cuts the last line short.
  s.resize(size);
  return s;
}

TEST(DriverLog, LifecycleFileAtTheCapKeepsItsPinnedHeadThenTheRotationBannerAndTheNewLine) {
  ScopedTimeZone tz("UTC0");
  struct Case {
    size_t initial;
    bool banner_rotates;  // else the banner is appended and the next lifecycle line rotates
  };
  // 262144 is the cap. A file that has reached it rotates when the banner is written; at 262143
  // the banner is still appended, and the StartIO line that follows finds the file past the cap.
  for (const Case c : {Case{300000, true}, Case{262144, true}, Case{262143, false}}) {
    TempDir dir;
    const std::string old = old_lifecycle(c.initial);
    ASSERT_TRUE(write_file(dir.file("drv.log.lifecycle"), old));
    FakeLogClock clock;
    at(clock, 2, 250);
    auto log = make_log(dir.file("drv.log"), &clock);
    // Not a lifecycle line, so it must not show in the expected file.
    log->logf("Bridge started: 10.0.0.2:6130 \xe2\x86\x92 :6131 [ok]");
    log->logf("Stagebox#0 StartIO: client=7 sr=48000 buf=128");
    log->drain();
    const std::string p = prefix_at(2, 250);
    std::string head = old.substr(0, 65536);
    // Byte 65536 must fall inside a line, or the cut back to the last newline would go untested.
    ASSERT_NE(head.back(), '\n');
    head.resize(head.rfind('\n') + 1);
    const std::string rotated = p + " === KelvaneAudio driver lifecycle tail rotated (pinned_head=" +
                                std::to_string(head.size()) + "B) === build=" + kBuildStamp + "\n";
    const std::string start = p + " Stagebox#0 StartIO: client=7 sr=48000 buf=128\n";
    // In the third case the banner was part of the tail that rotation discarded, so it is missing
    // from the result.
    const std::string expected = c.banner_rotates ? head + rotated + p + " " + banner() + "\n" + start
                                                  : head + rotated + start;
    EXPECT_EQ(read_file(dir.file("drv.log.lifecycle")), expected) << c.initial;
    struct stat st {};
    ASSERT_EQ(stat(dir.file("drv.log.lifecycle").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0644u);
    log.reset();
    EXPECT_EQ(read_file(dir.file("drv.log.lifecycle")), expected);
    // Nothing is left behind under a temporary name.
    size_t entries = 0;
    for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(dir.path())) ++entries;
    EXPECT_EQ(entries, 2u);
  }
}

TEST(DriverLog, LogFilePastItsCapMovesAsideWholeAndTheNewestLinesAreKept) {
  ScopedTimeZone tz("UTC0");
  TempDir dir;
  FakeLogClock clock;
  at(clock, 1, 0);
  DriverLog::Options options;
  options.path = dir.file("drv.log");
  options.start_writer = false;
  options.clock = &clock;
  options.rotate_bytes = 4096;
  auto log = std::make_unique<DriverLog>(options);
  EXPECT_STREQ(log->rotated_path(), dir.file("drv.log.1").c_str());
  // Ten drains of 20 distinct lines each: about 2 KiB a drain, so the file moves aside every few drains.
  for (int drain = 0; drain < 10; ++drain) {
    for (int i = 0; i < 20; ++i) log->logf("fault line %03d", drain * 20 + i);
    log->drain();
  }
  log.reset();
  const std::string current = read_file(dir.file("drv.log"));
  const std::string previous = read_file(dir.file("drv.log.1"));
  // The size may pass the cap by what a drain adds; 2560 bytes are more than its 20 short lines
  // need.
  EXPECT_LE(current.size(), 4096u + 2560u);
  EXPECT_LE(previous.size(), 4096u + 2560u);
  EXPECT_NE(current.find("fault line 199\n"), std::string::npos) << "the newest line is kept";
  // rfind with position 0 tests for a prefix: the new file must open with the rotation banner.
  EXPECT_EQ(current.rfind(prefix_at(1, 0) + " === KelvaneAudio driver log rotated (previous lines in " +
                              dir.file("drv.log.1") + ") === build=" + kBuildStamp + "\n",
                          0),
            0u)
      << current.substr(0, 200);
  // Together the two files hold the newest lines without a gap: the older one ends where the newer begins.
  const std::vector<std::string> older = lines_of(previous);
  const std::vector<std::string> newer = lines_of(current);
  ASSERT_GE(newer.size(), 2u);
  ASSERT_FALSE(older.empty());
  const std::string last_old = text_of(older.back());
  // newer[0] is the rotation banner.
  const std::string first_new = text_of(newer[1]);
  ASSERT_EQ(last_old.rfind("fault line ", 0), 0u) << last_old;
  ASSERT_EQ(first_new.rfind("fault line ", 0), 0u) << first_new;
  // The number starts after the 11 characters of the fixed words. Consecutive numbers prove that
  // no line was lost between the files.
  EXPECT_EQ(std::stoi(first_new.substr(11)), std::stoi(last_old.substr(11)) + 1);
  // Only the log, its one older generation and the lifecycle file remain.
  size_t entries = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(dir.path())) ++entries;
  EXPECT_EQ(entries, 3u);
}

TEST(DriverLog, LifecycleLinesBelowTheCapAreAppended) {
  ScopedTimeZone tz("UTC0");
  TempDir dir;
  // Below the 262144 cap. The old text may end in the middle of a line, and the new output follows
  // it directly, without an added newline.
  const std::string old = old_lifecycle(200000);
  ASSERT_TRUE(write_file(dir.file("drv.log.lifecycle"), old));
  FakeLogClock clock;
  at(clock, 0, 0);
  auto log = make_log(dir.file("drv.log"), &clock);
  log->logf("StopIO: client=1 cycles=5");
  log->drain();
  const std::string p = prefix_at(0, 0);
  EXPECT_EQ(read_file(dir.file("drv.log.lifecycle")),
            old + p + " " + banner() + "\n" + p + " StopIO: client=1 cycles=5\n");
}

TEST(DriverLog, UnwritableEnvironmentPathFallsBackToTheTemporaryDefault) {
  TempDir dir;
  // A usable desktop is at hand, so the last check in the loop proves that a bad path leads to the
  // temporary folder and not to the desktop search.
  ASSERT_EQ(mkdir(dir.file("home").c_str(), 0755), 0);
  ASSERT_EQ(mkdir(dir.file("home/bob").c_str(), 0755), 0);
  ASSERT_EQ(mkdir(dir.file("home/bob/Desktop").c_str(), 0755), 0);
  ASSERT_TRUE(write_file(dir.file("target.log"), ""));
  ASSERT_EQ(symlink(dir.file("target.log").c_str(), dir.file("link.log").c_str()), 0);
  ScopedEnv root("KEL_SYSTEM_ROOT", dir.path().c_str());
  ScopedEnv tmp("KEL_TMP_DIR", dir.path().c_str());
  // Three unusable paths: a missing parent folder, a directory, and a symbolic link, which is
  // refused even though its target is an ordinary file.
  for (const std::string& bad : {dir.file("missing/sub/drv.log"), dir.file("home"), dir.file("link.log")}) {
    ScopedEnv env("KEL_DRIVER_LOG_FILE", bad.c_str());
    {
      auto log = make_log("");
      EXPECT_STREQ(log->path(), dir.file("KelvaneAudio.log").c_str()) << bad;
      EXPECT_STREQ(log->lifecycle_path(), dir.file("KelvaneAudio.log.lifecycle").c_str()) << bad;
    }
    // The passes share this file, so only its last line is judged.
    EXPECT_EQ(text_of(lines_of(read_file(dir.file("KelvaneAudio.log"))).back()), banner()) << bad;
    EXPECT_EQ(read_file(dir.file("target.log")), "");
    EXPECT_NE(access(dir.file("home/bob/Desktop/KelvaneAudio").c_str(), F_OK), 0);
  }
}

TEST(DriverLog, WritableEnvironmentPathIsUsed) {
  TempDir dir;
  ScopedEnv tmp("KEL_TMP_DIR", dir.path().c_str());
  ScopedEnv env("KEL_DRIVER_LOG_FILE", dir.file("env.log").c_str());
  auto log = make_log("");
  EXPECT_STREQ(log->path(), dir.file("env.log").c_str());
}

TEST(DriverLog, UnusableTemporaryDefaultFallsBackToTheUserIdName) {
  TempDir dir;
  // A directory under the default name makes that file impossible to open.
  ASSERT_EQ(mkdir(dir.file("KelvaneAudio.log").c_str(), 0755), 0);
  ScopedEnv tmp("KEL_TMP_DIR", dir.path().c_str());
  ScopedEnv env("KEL_DRIVER_LOG_FILE", dir.file("missing/drv.log").c_str());
  auto log = make_log("");
  const std::string expected = dir.file("KelvaneAudio_" + std::to_string(getuid()) + ".log");
  EXPECT_STREQ(log->path(), expected.c_str());
  log->drain();
  EXPECT_EQ(text_of(lines_of(read_file(expected)).at(0)), banner());
}

TEST(DriverLog, WithoutAnyOpenableFileTheLogStaysSilent) {
  TempDir dir;
  ScopedEnv tmp("KEL_TMP_DIR", dir.file("missing").c_str());
  ScopedEnv env("KEL_DRIVER_LOG_FILE", dir.file("missing/drv.log").c_str());
  auto log = make_log("");
  // More calls than the 4096 places of the ring, so a full ring is covered too.
  for (int i = 0; i < 5000; ++i) log->logf("entry %d", i);
  log->drain();
  log.reset();
  EXPECT_NE(access(dir.file("missing").c_str(), F_OK), 0);
}

// Users folder test layout under a temporary system root.
struct UsersRoot {
  TempDir dir;
  std::string home() const { return dir.file("home"); }
  // The ASSERT macros need a function returning void; a failure here leaves only this helper, and
  // the test goes on.
  void add_user(const std::string& name, bool with_desktop) {
    // The result is ignored because the folder already exists from the second user on.
    mkdir(home().c_str(), 0755);
    ASSERT_EQ(mkdir((home() + "/" + name).c_str(), 0755), 0);
    if (with_desktop) {
      ASSERT_EQ(mkdir((home() + "/" + name + "/Desktop").c_str(), 0755), 0);
    }
  }
  std::string product_folder(const std::string& name) const { return home() + "/" + name + "/Desktop/KelvaneAudio"; }
};

TEST(DriverLog, DesktopSearchSkipsDotNamesSharedAndGuest) {
  UsersRoot users;
  for (const char* skipped : {".alice", ".localized", "Shared", "Guest"}) users.add_user(skipped, true);
  users.add_user("bob", true);
  ScopedEnv root("KEL_SYSTEM_ROOT", users.dir.path().c_str());
  ScopedEnv tmp("KEL_TMP_DIR", users.dir.file("tmp").c_str());
  ScopedEnv env("KEL_DRIVER_LOG_FILE", nullptr);
  // With no mask the modes checked below can come only from the log itself. The mask belongs to
  // the whole process, so it is put back at once.
  const mode_t old_mask = umask(0);
  auto log = make_log("");
  umask(old_mask);
  const std::string folder = users.product_folder("bob");
  EXPECT_STREQ(log->path(), (folder + "/kelvane_audio_driver.log").c_str());
  EXPECT_STREQ(log->lifecycle_path(), (folder + "/kelvane_audio_driver.log.lifecycle").c_str());
  struct stat st {};
  ASSERT_EQ(stat(folder.c_str(), &st), 0);
  // 07777 also covers the set-id and sticky bits, which must be clear.
  EXPECT_EQ(st.st_mode & 07777, 0755u);
  ASSERT_EQ(stat(log->path(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0644u);
  for (const char* skipped : {".alice", ".localized", "Shared", "Guest"}) {
    EXPECT_NE(access(users.product_folder(skipped).c_str(), F_OK), 0) << skipped;
  }
}

TEST(DriverLog, DesktopSearchWithNoUsableUserFallsBackToTheTemporaryDefault) {
  UsersRoot users;
  for (const char* skipped : {".hidden", "Shared", "Guest"}) users.add_user(skipped, true);
  users.add_user("carol", false);  // no desktop folder: it is not created
  users.add_user("dave", true);    // product folder is a link elsewhere: not followed
  ASSERT_EQ(mkdir(users.dir.file("elsewhere").c_str(), 0755), 0);
  ASSERT_EQ(symlink(users.dir.file("elsewhere").c_str(), users.product_folder("dave").c_str()), 0);
  // The fallback folder has to exist, since the log creates no missing parent there.
  ASSERT_EQ(mkdir(users.dir.file("tmp").c_str(), 0755), 0);
  ScopedEnv root("KEL_SYSTEM_ROOT", users.dir.path().c_str());
  ScopedEnv tmp("KEL_TMP_DIR", users.dir.file("tmp").c_str());
  ScopedEnv env("KEL_DRIVER_LOG_FILE", nullptr);
  auto log = make_log("");
  EXPECT_STREQ(log->path(), users.dir.file("tmp/KelvaneAudio.log").c_str());
  EXPECT_NE(access((users.home() + "/carol/Desktop").c_str(), F_OK), 0);
  EXPECT_NE(access(users.dir.file("elsewhere/kelvane_audio_driver.log").c_str(), F_OK), 0);
}

TEST(DriverLog, ControlCharactersAreEscapedAndTextsCutAt255Bytes) {
  struct Case {
    std::string input;
    std::string expected;
  };
  // An escape is written whole or not at all. After 250 letters two \n escapes reach 254 bytes and
  // a third would need 256; after 252 letters the four bytes of \x01 would also end at 256, so
  // nothing is added.
  const std::string a250(250, 'a');
  const std::string a252(252, 'a');
  const Case cases[] = {
      {"two\nlines", "two\\nlines"},
      {"tab\there\rcr", "tab\\there\\rcr"},
      {"\x1b[31mred\x7f\x01", "\\x1b[31mred\\x7f\\x01"},
      {"box\n[2023-11-14T22:13:20.000+0000 mono=1 ep=0 seq=0] StartIO: forged",
       "box\\n[2023-11-14T22:13:20.000+0000 mono=1 ep=0 seq=0] StartIO: forged"},
      {"\xd0\xb3\xd0\xb5\xd0\xbe\xd0\xbc\xd0\xb5\xd1\x82\xd1\x80\xd0\xb8\xd1\x8f \xe2\x86\x92 back\\slash",
       "\xd0\xb3\xd0\xb5\xd0\xbe\xd0\xbc\xd0\xb5\xd1\x82\xd1\x80\xd0\xb8\xd1\x8f \xe2\x86\x92 back\\slash"},
      {std::string(300, 'z'), std::string(255, 'z')},
      {a250 + "\n\n\n", a250 + "\\n\\n"},
      {a252 + "\x01", a252},
  };
  TempDir dir;
  auto log = make_log(dir.file("drv.log"));
  for (const Case& c : cases) log->logf("%s", c.input.c_str());
  log->drain();
  const auto lines = lines_of(read_file(dir.file("drv.log")));
  ASSERT_EQ(lines.size(), 1 + std::size(cases));
  for (size_t i = 0; i < std::size(cases); ++i) EXPECT_EQ(text_of(lines[1 + i]), cases[i].expected) << i;
}

TEST(DriverLog, LogfDoesNotAllocateWhenStoringOrDropping) {
  TempDir dir;
  FakeLogClock clock;
  auto log = make_log(dir.file("drv.log"), &clock);
  log->drain();
  // Counting starts after the set-up and the banner. Without a drain in the loop, the first 4096
  // calls are stored and the other 904 dropped.
  test::AllocationCounter counter;
  for (int i = 0; i < 5000; ++i) {
    log->logf("IO[%llu] WriteMix: OK (%u frames, %u ch) peaks=%.4f %s %p %x", static_cast<unsigned long long>(i), 64u,
              8u, 0.5 * i, "\xd0\xb3\xd0\xb5 text\n", static_cast<void*>(&clock), unsigned(i));
  }
  EXPECT_EQ(counter.count(), 0u);
}

TEST(DriverLog, SlotStillBeingWrittenStopsTheDrainUntilTheNextPass) {
  TempDir dir;
  HoldingLogClock clock;
  auto log = make_log(dir.file("drv.log"), &clock);
  log->drain();
  // Armed only after the banner's drain, so that the producer's call is the one held.
  clock.arm();
  std::thread producer([&] { log->logf("held entry"); });
  clock.wait_until_held();
  log->logf("after the held entry");
  log->drain();
  // The drain must stop at the unfinished slot, even though the line after it is complete;
  // otherwise the two would come out in the wrong order.
  EXPECT_EQ(lines_of(read_file(dir.file("drv.log"))).size(), 1u);
  clock.release();
  producer.join();
  log->drain();
  const auto lines = lines_of(read_file(dir.file("drv.log")));
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(text_of(lines[1]), "held entry");
  EXPECT_EQ(text_of(lines[2]), "after the held entry");
}

TEST(DriverLog, DestructionWritesWhatIsLeftInTheRing) {
  TempDir dir;
  auto log = make_log(dir.file("drv.log"));
  log->logf("last words");
  // No drain() was called, so the destructor has to write both the banner and the line.
  log.reset();
  const auto lines = lines_of(read_file(dir.file("drv.log")));
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(text_of(lines[1]), "last words");
}

TEST(DriverLog, RunningWriterDrainsWithoutBeingAsked) {
  TempDir dir;
  DriverLog::Options options;
  options.path = dir.file("drv.log");
  auto log = std::make_unique<DriverLog>(options);
  log->logf("written by the writer");
  // Polls at most 200 times with 10 ms between, about two seconds, so a slow writer still passes.
  for (int i = 0; i < 200 && read_file(dir.file("drv.log")).find("written by the writer") == std::string::npos; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_NE(read_file(dir.file("drv.log")).find("written by the writer"), std::string::npos);
}

TEST(DriverLogInstance, IsOneProcessWideLogUsingTheEnvironmentPath) {
  static TempDir dir;  // outlives the process-wide log's last writes
  ScopedEnv tmp("KEL_TMP_DIR", dir.path().c_str());
  ScopedEnv env("KEL_DRIVER_LOG_FILE", dir.file("instance.log").c_str());
  // The environment has to be in place before the first instance() call, as the path is to come
  // from it.
  DriverLog& log = DriverLog::instance();
  EXPECT_EQ(&log, &DriverLog::instance());
  EXPECT_STREQ(log.path(), dir.file("instance.log").c_str());
}

// What producer p writes on its call i: unique, with a body that shows any tearing.
std::string producer_text(int p, int i) {
  char body[33];
  // The first letter depends on both numbers and the rest run on through the alphabet: p = 1, i =
  // 2 starts at (7 + 26) % 26 = 7, an h. A line mixed from two calls is thus very likely to differ
  // from the text rebuilt from its numbers.
  for (int k = 0; k < 32; ++k) body[k] = char('a' + (p * 7 + i * 13 + k) % 26);
  body[32] = '\0';
  char text[96];
  std::snprintf(text, sizeof text, "p%d i%d %s", p, i, body);
  return text;
}

// What tally() found. lines also includes duplicates, so a total that fits proves nothing unless
// duplicates is zero.
struct Tally {
  uint64_t lines = 0;
  uint64_t dropped = 0;
  uint64_t banners = 0;
  uint64_t rounds = 0;
  uint64_t bad = 0;
  uint64_t duplicates = 0;
};

// Counts the producers' lines in a log file and checks each one is exactly what was written.
Tally tally(const std::string& content, int producers, int calls) {
  Tally t;
  std::vector<uint8_t> seen(size_t(producers) * size_t(calls), 0);
  for (const std::string& line : lines_of(content)) {
    unsigned long long n = 0;
    // Tested on the raw line, as the warning has no time prefix.
    if (std::sscanf(line.c_str(), "[WARNING] DriverLog dropped %llu entries due to ring overflow", &n) == 1) {
      t.dropped += n;
      continue;
    }
    const std::string text = text_of(line);
    if (text == banner()) {
      ++t.banners;
      continue;
    }
    int round = -1;
    char done[8] = {};
    if (std::sscanf(text.c_str(), "round %d %4s", &round, done) == 2 && std::string(done) == "done") {
      ++t.rounds;
      continue;
    }
    int p = -1, i = -1;
    // The range checks come before p and i index seen below. Each call's text is unique, so a
    // repeat report has no place here and would count as bad.
    if (std::sscanf(text.c_str(), "p%d i%d ", &p, &i) != 2 || p < 0 || p >= producers || i < 0 || i >= calls ||
        text != producer_text(p, i)) {
      // Only the first five are shown, so a bad run does not flood the output.
      if (t.bad++ < 5) ADD_FAILURE() << "unexpected line: " << line;
      continue;
    }
    uint8_t& s = seen[size_t(p) * size_t(calls) + size_t(i)];
    if (s++) ++t.duplicates;
    ++t.lines;
  }
  return t;
}

#ifdef KEL_UNDER_TSAN
constexpr int kConcurrentCalls = 10000;
constexpr int kBusyDrainCalls = 8000;
#else
// Each count must divide evenly by its number of rounds: 100000 / 20 gives 5000 calls per producer
// and round, and 8 * 5000 lines far exceed the ring's 4096 places, so drops can occur.
constexpr int kConcurrentCalls = 100000;
constexpr int kBusyDrainCalls = 40000;
#endif
constexpr int kConcurrentRounds = 20;
constexpr int kBusyDrainRounds = 40;
constexpr int kProducers = 8;

// Each of kProducers threads logs its calls numbered first .. first + calls - 1.
void run_producers(DriverLog& log, int calls, int first = 0) {
  std::vector<std::thread> threads;
  for (int p = 0; p < kProducers; ++p) {
    threads.emplace_back([&log, p, calls, first] {
      for (int i = first; i < first + calls; ++i) {
        const std::string text = producer_text(p, i);
        log.logf("%s", text.c_str());
      }
    });
  }
  for (auto& t : threads) t.join();
}

// Runs the producers in rounds while the log is drained (by its own writer, and by a busy drainer
// thread when asked). After each round one drain must leave nothing behind, so a line logged then
// comes out last. Finally every call must be in the file exactly once, intact, or counted as dropped.
void run_rounds_and_check(std::unique_ptr<DriverLog> log, const std::string& path, int calls, int rounds,
                          bool busy_drainer) {
  const int per_round = calls / rounds;
  ASSERT_EQ(per_round * rounds, calls);
  for (int round = 0; round < rounds; ++round) {
    std::atomic<bool> done{false};
    std::thread drainer;
    if (busy_drainer) {
      drainer = std::thread([&] {
        while (!done.load()) log->drain();
      });
    }
    // Each round continues the numbering, so a call number is used once per producer in the whole
    // run.
    run_producers(*log, per_round, round * per_round);
    done.store(true);
    // The drainer must have ended before the drain below, which is to show that a single pass
    // empties the ring.
    if (drainer.joinable()) drainer.join();
    log->drain();
    log->logf("round %d done", round);
    log->drain();
    ASSERT_EQ(text_of(last_line(path)), "round " + std::to_string(round) + " done");
  }
  log.reset();
  const Tally t = tally(read_file(path), kProducers, calls);
  EXPECT_EQ(t.banners, 1u);
  EXPECT_EQ(t.rounds, uint64_t(rounds));
  EXPECT_EQ(t.bad, 0u);
  EXPECT_EQ(t.duplicates, 0u);
  // With no duplicates and no bad lines, this sum proves that each call was either written once or
  // counted as dropped.
  EXPECT_EQ(t.lines + t.dropped, uint64_t(kProducers) * uint64_t(calls));
  // Rules out a log that balances the sum by dropping everything.
  EXPECT_GT(t.lines, 0u);
}

TEST(DriverLog, ConcurrentProducersWithRunningWriterLoseNothingUncounted) {
  TempDir dir;
  DriverLog::Options options;
  options.path = dir.file("drv.log");
  options.rotate_bytes = UINT64_MAX;  // every line stays in the one file that is counted
  run_rounds_and_check(std::make_unique<DriverLog>(options), options.path, kConcurrentCalls, kConcurrentRounds, false);
}

TEST(DriverLog, ConcurrentProducersWithBusyDrainerNeverStallTheDrain) {
  TempDir dir;
  DriverLog::Options options;
  options.path = dir.file("drv.log");
  options.start_writer = false;
  options.rotate_bytes = UINT64_MAX;  // every line stays in the one file that is counted
  run_rounds_and_check(std::make_unique<DriverLog>(options), options.path, kBusyDrainCalls, kBusyDrainRounds, true);
}

}  // namespace
}  // namespace kel::driver
