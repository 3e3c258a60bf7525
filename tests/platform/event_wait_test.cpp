/*
 * Waits on the read ends of pipes to check which descriptors EventWait reports as readable.
 * Descriptors are added first, then wait gives the number that are ready, and readable and fd are
 * asked by position in the order of adding.
 */
#include "platform/net/event_wait.h"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>

namespace kel::platform::net {
namespace {

struct Pipe {
  int fds[2] = {-1, -1};
  Pipe() { EXPECT_EQ(::pipe2(fds, O_CLOEXEC), 0); }
  ~Pipe() {
    ::close(fds[0]);
    ::close(fds[1]);
  }
  int read_end() const { return fds[0]; }
  void put() const { EXPECT_EQ(::write(fds[1], "x", 1), 1); }
};

TEST(EventWait, TimesOutWhenNothingIsReadable) {
  Pipe a;
  EventWait w;
  ASSERT_TRUE(w.add(a.read_end()));
  const auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(w.wait(20), 0);
  // One millisecond of slack below the 20 asked for allows for timer rounding.
  EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(19));
  EXPECT_FALSE(w.readable(0));
}

TEST(EventWait, NamesOnlyTheDescriptorsWithData) {
  Pipe a, b, c;
  EventWait w;
  ASSERT_TRUE(w.add(a.read_end()));
  ASSERT_TRUE(w.add(b.read_end()));
  ASSERT_TRUE(w.add(c.read_end()));
  b.put();
  c.put();
  EXPECT_EQ(w.wait(1000), 2);
  EXPECT_FALSE(w.readable(0));
  EXPECT_TRUE(w.readable(1));
  EXPECT_TRUE(w.readable(2));
  // Position 3 is past the three added, so it is not readable and its descriptor is -1.
  EXPECT_FALSE(w.readable(3));
  EXPECT_EQ(w.fd(1), b.read_end());
  EXPECT_EQ(w.fd(3), -1);
}

TEST(EventWait, RefusesNegativeDescriptorsAndAFullSet) {
  Pipe a;
  EventWait w;
  EXPECT_FALSE(w.add(-1));
  // The same descriptor may be added repeatedly, and each time takes a place of its own.
  for (size_t i = 0; i < EventWait::kMaxSources; ++i) EXPECT_TRUE(w.add(a.read_end()));
  EXPECT_FALSE(w.add(a.read_end()));
  EXPECT_EQ(w.size(), EventWait::kMaxSources);
}

TEST(EventWait, AnEmptySetSimplyWaits) {
  EventWait w;
  EXPECT_EQ(w.wait(5), 0);
}

}  // namespace
}  // namespace kel::platform::net
