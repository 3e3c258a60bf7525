/*
 * Checks which peers the box registry lists, for how long, and when it starts and stops its
 * listener, without a network or real time. The rig gives the registry a factory that builds a
 * hand-driven beacon on a fake socket; hear() delivers an encoded datagram and runs one beacon
 * step, and the registry's queries then show the result. Registry and beacon read the same fake
 * clock, so advancing it ages what was heard. A listener has to be started, by warm_up() or a
 * query, before hear() is called.
 */
#include "panel/app/box_registry.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "tests/common/fake_beacon_socket.h"
#include "tests/support/fake_clock.h"

namespace kel::driver {
namespace {

constexpr int64_t kSecond = 1'000'000'000;

uint32_t ip(uint8_t a, uint8_t b, uint8_t c, uint8_t d) { return ipv4_from_octets(a, b, c, d); }

// Listeners on fake sockets under a fake clock, driven by hand, as the registry's factory.
class Rig {
 public:
  Rig() {
    BoxRegistryCollaborators c;
    // Runs once for each listener start, so made counts the starts, while socket and beacon_seen
    // move on to the newest listener. The lambdas hold the rig's address, so a rig must not be
    // copied or moved.
    c.make_beacon = [this] {
      ++made;
      socket = std::make_shared<test::FakeBeaconSocket>();
      // The flag is read at each start, so a test can let one start fail and the next succeed.
      if (fail_open) socket->fail_open();
      BeaconCollaborators b;
      b.socket = socket;
      b.clock = [this] { return clock.now_ns(); };
      b.interface_table = [](bool) { return std::make_shared<const net::InterfaceTable>(); };
      b.manual = true;
      auto beacon = std::make_unique<DiscoveryBeacon>(BoxRegistry::kListenerName, BoxRegistry::kListenerKind, 0, 0, b);
      // The registry gets ownership; this raw pointer is good for driving the beacon until the
      // shutdown that ends it.
      beacon_seen = beacon.get();
      return beacon;
    };
    c.clock = [this] { return clock.now_ns(); };
    registry = std::make_unique<BoxRegistry>(c);
  }

  // The listener hears one announcement now.
  void hear(std::string_view name, uint8_t kind, uint32_t source) {
    ASSERT_NE(beacon_seen, nullptr);
    const auto d = encode_beacon_announce(kind, 0, 0, 0, name);
    socket->deliver(std::vector<uint8_t>(d.begin(), d.end()), source);
    beacon_seen->run_once();
  }

  std::vector<std::string> names() {
    std::vector<std::string> out;
    for (const BeaconPeer& p : registry->snapshot()) out.push_back(p.name);
    return out;
  }

  test::FakeClock clock{100 * kSecond};
  std::shared_ptr<test::FakeBeaconSocket> socket;
  DiscoveryBeacon* beacon_seen = nullptr;
  bool fail_open = false;
  int made = 0;
  // Declared last so that it is destroyed first, while the clock its callbacks read still exists.
  std::unique_ptr<BoxRegistry> registry;
};

// Kind 4 decides what is listed: of the seven peers heard, those of kinds 0, 1, 2 and 5 are left
// out and three remain.
TEST(BoxRegistry, ListsStageboxesByNameAndNothingElse) {
  Rig rig;
  rig.registry->warm_up();
  rig.hear("sb-b", 4, ip(10, 0, 0, 2));
  rig.hear("sb-a", 4, ip(10, 0, 0, 3));
  rig.hear("mixer", 1, ip(10, 0, 0, 4));
  rig.hear("studio-mac", 2, ip(10, 0, 0, 5));
  rig.hear("other-panel", 0, ip(10, 0, 0, 6));
  rig.hear("transport", 5, ip(10, 0, 0, 7));
  rig.hear("Sb-c", 4, ip(10, 0, 0, 8));  // byte order: upper case sorts first
  EXPECT_EQ(rig.names(), (std::vector<std::string>{"Sb-c", "sb-a", "sb-b"}));
  const auto boxes = rig.registry->snapshot();
  // Index 1 is the place after sorting, so this is sb-a, heard from 10.0.0.3.
  EXPECT_EQ(boxes[1].ip, "10.0.0.3");
  EXPECT_EQ(boxes[1].kind, 4);
}

// The age limit is inclusive. Heard at 100 s and asked at 106 s, the box is exactly 6,000,000,000
// ns old and still listed; one more nanosecond drops it.
TEST(BoxRegistry, BoxHeardExactlySixSecondsAgoIsListedOneNanosecondLaterNot) {
  Rig rig;
  rig.registry->warm_up();
  rig.hear("sb-a", 4, ip(10, 0, 0, 2));
  rig.clock.advance_ns(6 * kSecond);
  EXPECT_EQ(rig.names(), (std::vector<std::string>{"sb-a"}));
  rig.clock.advance_ns(1);
  EXPECT_TRUE(rig.names().empty());
  // A fresh announcement brings it back; the beacon itself kept the peer all along.
  rig.hear("sb-a", 4, ip(10, 0, 0, 2));
  EXPECT_EQ(rig.names(), (std::vector<std::string>{"sb-a"}));
}

TEST(BoxRegistry, AddressQueries) {
  Rig rig;
  EXPECT_EQ(rig.made, 0);
  EXPECT_FALSE(rig.registry->ip_known("10.0.0.2"));  // the first query starts the listener
  EXPECT_EQ(rig.made, 1);
  rig.hear("sb-b", 4, ip(10, 0, 0, 9));
  rig.hear("sb-a", 4, ip(10, 0, 0, 9));  // two names, one address
  rig.hear("sb-c", 4, ip(10, 0, 0, 3));
  EXPECT_EQ(rig.registry->ips(), (std::vector<std::string>{"10.0.0.9", "10.0.0.3"}));
  EXPECT_TRUE(rig.registry->ip_known("10.0.0.9"));
  EXPECT_TRUE(rig.registry->ip_known("10.0.0.3"));
  // Addresses are compared as text in their plain form, so a zero-padded octet does not match even
  // where it has the same number.
  EXPECT_FALSE(rig.registry->ip_known("10.0.0.03"));
  EXPECT_FALSE(rig.registry->ip_known("010.0.0.3"));
  EXPECT_FALSE(rig.registry->ip_known(""));
}

TEST(BoxRegistry, ListenerIsPassiveAndStartedOnce) {
  Rig rig;
  rig.registry->warm_up();
  rig.registry->warm_up();
  rig.registry->snapshot();
  EXPECT_EQ(rig.made, 1);
  ASSERT_NE(rig.beacon_seen, nullptr);
  EXPECT_TRUE(rig.beacon_seen->passive);
  EXPECT_EQ(rig.beacon_seen->name, "driver-panel");
  EXPECT_EQ(rig.beacon_seen->kind, 0);
  EXPECT_EQ(rig.socket->port(), 6163);
  // Five steps of one second give periodic sends time to come due, so the empty list below means
  // more than that it was too early.
  for (int i = 0; i < 5; ++i) {
    rig.clock.advance_ns(kSecond);
    rig.beacon_seen->run_once();
  }
  EXPECT_TRUE(rig.socket->take_sent().empty()) << "a passive listener never announces or pings";
}

TEST(BoxRegistry, FailedStartIsNotRetriedUntilShutdown) {
  Rig rig;
  rig.fail_open = true;
  EXPECT_TRUE(rig.registry->snapshot().empty());
  EXPECT_TRUE(rig.registry->ips().empty());
  EXPECT_FALSE(rig.registry->ip_known("10.0.0.2"));
  rig.registry->warm_up();
  // Three queries and a warm-up came upon the same failed start, yet the factory ran once.
  EXPECT_EQ(rig.made, 1);
  EXPECT_FALSE(rig.registry->listening());

  rig.registry->shutdown();
  rig.fail_open = false;
  EXPECT_TRUE(rig.registry->snapshot().empty());
  EXPECT_EQ(rig.made, 2);
  EXPECT_TRUE(rig.registry->listening());
  rig.hear("sb-a", 4, ip(10, 0, 0, 2));
  EXPECT_EQ(rig.names(), (std::vector<std::string>{"sb-a"}));
}

TEST(BoxRegistry, ShutdownClosesTheListenerAndForgetsItsBoxes) {
  Rig rig;
  rig.registry->warm_up();
  rig.hear("sb-a", 4, ip(10, 0, 0, 2));
  // This copy keeps the first fake socket reachable, because the restart further down puts a new
  // one into rig.socket.
  auto first_socket = rig.socket;
  rig.registry->shutdown();
  EXPECT_EQ(first_socket->closes(), 1);
  EXPECT_FALSE(rig.registry->listening());
  EXPECT_TRUE(rig.names().empty());  // a new listener has heard nothing yet
  EXPECT_EQ(rig.made, 2);
}

}  // namespace
}  // namespace kel::driver
