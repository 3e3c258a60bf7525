// The process-wide box registry on real sockets inside a private network namespace.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "common/discovery/beacon_datagram.h"
#include "panel/app/box_registry.h"
#include "tests/support/wait_for.h"

namespace {

using namespace std::chrono_literals;

// A UDP socket bound to 0.0.0.0:port without address or port reuse; -1 on failure.
int hold_port(uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_ANY);
  // On success the caller owns the descriptor and has to close it. While it stays open, another
  // bind to the port fails even if that socket asks for reuse, since Linux wants the option on
  // both.
  if (fd >= 0 && ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) return fd;
  // A socket that opened but could not bind is closed here, so a failed call leaves no descriptor
  // behind.
  if (fd >= 0) ::close(fd);
  return -1;
}

// Sends one stagebox announcement to 127.0.0.1:6163.
void announce_on_loopback(const std::string& name, uint8_t kind = 4) {
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  const auto d = kel::encode_beacon_announce(kind, 6138, 0, 0, name);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(kel::kBeaconPort);
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::sendto(fd, d.data(), d.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
  ::close(fd);
}

// The snapshot is itself a query, so calling this with no listener running can start one.
bool listed(const std::string& name) {
  for (const kel::BeaconPeer& p : kel::driver::panel_box_snapshot())
    if (p.name == name) return true;
  return false;
}

TEST(BoxRegistryNet, PortHeldWithoutReuseGivesEmptyListsUntilShutdown) {
  ASSERT_TRUE(kel::test::in_test_namespace()) << "run through tests/netns-run";
  // This clears a listener or a remembered failed start from an earlier test; a running listener
  // would also keep hold_port from binding.
  kel::driver::panel_api_shutdown();
  const int holder = hold_port(kel::kBeaconPort);
  ASSERT_GE(holder, 0);

  kel::driver::panel_api_warm_up();
  // The warm-up reports no error of its own: the failed bind shows in listening() and in the empty
  // answers below.
  EXPECT_FALSE(kel::driver::panel_discovery_state().listening());
  EXPECT_TRUE(kel::driver::panel_box_snapshot().empty());
  EXPECT_TRUE(kel::driver::panel_box_ips().empty());
  EXPECT_FALSE(kel::driver::panel_box_ip_known("127.0.0.1"));

  // The port comes free, but a failed start is not tried again before the shutdown.
  ::close(holder);
  // By now a retried start would succeed, so the empty list and the false listening() show that a
  // query does not retry.
  announce_on_loopback("sb-lo");
  EXPECT_TRUE(kel::driver::panel_box_snapshot().empty());
  EXPECT_FALSE(kel::driver::panel_discovery_state().listening());

  kel::driver::panel_api_shutdown();
  EXPECT_TRUE(kel::driver::panel_box_snapshot().empty());  // starts the listener again
  EXPECT_TRUE(kel::driver::panel_discovery_state().listening());
  // The announcement is sent again on each poll, so the test does not hang on one datagram
  // arriving after the listener is ready.
  EXPECT_TRUE(kel::test::wait_for(
      [] {
        announce_on_loopback("sb-lo");
        announce_on_loopback("panel-lo", 0);
        return listed("sb-lo");
      },
      5s, 100ms));
  EXPECT_FALSE(listed("panel-lo"));
  EXPECT_TRUE(kel::driver::panel_box_ip_known("127.0.0.1"));
  EXPECT_EQ(kel::driver::panel_box_ips(), (std::vector<std::string>{"127.0.0.1"}));
  kel::driver::panel_api_shutdown();
  EXPECT_FALSE(kel::driver::panel_discovery_state().listening());
}

TEST(BoxRegistryNet, QueriesFromSeveralThreadsSurviveShutdownsAndRestarts) {
  ASSERT_TRUE(kel::test::in_test_namespace()) << "run through tests/netns-run";
  // This is a registry of the test's own, apart from the process-wide one behind the panel
  // functions.
  kel::driver::BoxRegistry registry;
  std::atomic<bool> done{false};
  std::atomic<int> heard{0};
  std::vector<std::thread> askers;
  // Both queries may start the listener themselves, so the three threads race starts against the
  // main thread's warm_up() and shutdown() as well as reading the list.
  for (int i = 0; i < 3; ++i)
    askers.emplace_back([&] {
      while (!done.load()) {
        if (registry.ip_known("127.0.0.1")) heard.fetch_add(1);
        for (const std::string& ip : registry.ips()) EXPECT_EQ(ip, "127.0.0.1");
      }
    });
  for (int round = 0; round < 10; ++round) {
    registry.warm_up();
    // Five announcements 10 ms apart keep the listener up for about 50 ms a round, which gives the
    // threads time to catch the box.
    for (int k = 0; k < 5; ++k) {
      announce_on_loopback("sb-lo");
      std::this_thread::sleep_for(10ms);
    }
    registry.shutdown();
  }
  // The threads are stopped and joined before the last shutdown, because one more query after it
  // would start the listener again.
  done = true;
  for (std::thread& t : askers) t.join();
  // At least one query must have found the box; otherwise the threads might have looped over empty
  // address lists and compared nothing.
  EXPECT_GT(heard.load(), 0);
  // A query after a shutdown starts the listener again; the last shutdown leaves none.
  registry.shutdown();
  EXPECT_FALSE(registry.listening());
}

}  // namespace
