/*
 * Runs BeaconFollower::follow against a fake transport that holds the settings and the heard peers
 * and records what is asked of it. A test fills in settings and peers, calls follow with a
 * BoxLostTracker and a time, then checks the outcome together with the recorded calls, settings
 * and bindings. Time is passed in as nanoseconds, so a minute of silence takes no real waiting.
 * The tracker belongs to the caller and must stay the same object over a run of calls, because the
 * time a box has been missing is counted across them.
 */
#include "driver/stagebox/beacon_follower.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/support/fake_linked_stagebox_transport.h"

namespace kel::driver {
namespace {

constexpr int64_t kS = 1'000'000'000;
constexpr int64_t kNow = 1000 * kS;

// Kind 4 is the only kind in these tests that counts as a box. The age is in nanoseconds and is
// taken off kNow, so 0 means heard at this moment.
BeaconPeer box(const std::string& name, const std::string& ip, uint32_t ifindex = 0, int64_t age = 0) {
  BeaconPeer p;
  p.name = name;
  p.ip = ip;
  p.kind = 4;
  p.ifindex = ifindex;
  p.last_seen = kNow - age;
  return p;
}

// Interfaces 1 "lo", 3 "en3", 7 "en7".
InterfaceNameLookup fake_interfaces() {
  InterfaceNameLookup names;
  // An unknown name gives index 0, the same value a peer carries when its interface is not known.
  names.index_of = [](const std::string& n) -> uint32_t { return n == "lo" ? 1 : n == "en3" ? 3 : n == "en7" ? 7 : 0; };
  names.name_of = [](uint32_t i) -> std::string { return i == 1 ? "lo" : i == 3 ? "en3" : i == 7 ? "en7" : ""; };
  return names;
}

TEST(BeaconFollower, WithoutABeaconNothingHappens) {
  test::FakeLinkedStageboxTransport link;
  link.set_settings({"192.168.10.50", true, "", ""});
  BoxLostTracker tracker;
  const auto outcome = BeaconFollower(fake_interfaces()).follow(link, tracker, kNow);
  EXPECT_FALSE(outcome.learned);
  EXPECT_FALSE(outcome.lost);
  EXPECT_TRUE(link.calls().empty());
  EXPECT_TRUE(link.bindings().empty());
}

TEST(BeaconFollower, DefaultSettingsKeepTheCurrentBoxWhileItIsHeard) {
  test::FakeLinkedStageboxTransport link;
  link.set_settings({"10.0.0.2", true, "", ""});
  link.set_peers({box("a", "10.0.0.1"), box("b", "10.0.0.2")});
  BoxLostTracker tracker;
  const auto outcome = BeaconFollower(fake_interfaces()).follow(link, tracker, kNow);
  EXPECT_FALSE(outcome.learned);
  EXPECT_EQ(link.settings().box_address, "10.0.0.2");
}

TEST(BeaconFollower, DefaultSettingsTakeTheBoxWithTheSmallestName) {
  test::FakeLinkedStageboxTransport link;
  link.set_settings({"192.168.10.50", true, "", ""});
  // The peers are listed with "b" first, so taking the first entry of the table would fail here.
  link.set_peers({box("b", "10.0.0.2"), box("a", "10.0.0.1")});
  BoxLostTracker tracker;
  const auto outcome = BeaconFollower(fake_interfaces()).follow(link, tracker, kNow);
  EXPECT_TRUE(outcome.learned);
  EXPECT_EQ(outcome.learned_address, "10.0.0.1");
  EXPECT_EQ(outcome.learned_node, "a");
  EXPECT_EQ(link.count("adopt_box_address 10.0.0.1"), 1u);
}

TEST(BeaconFollower, FixedAddressWithoutANodeIsNeverMovedOrReportedLost) {
  test::FakeLinkedStageboxTransport link;
  link.set_settings({"10.0.0.9", false, "", ""});
  link.set_peers({box("a", "10.0.0.1")});
  BoxLostTracker tracker;
  BeaconFollower follower(fake_interfaces());
  for (int64_t t = 0; t <= 60; t += 2) {
    const auto outcome = follower.follow(link, tracker, kNow + t * kS);
    EXPECT_FALSE(outcome.learned);
    EXPECT_FALSE(outcome.lost);
  }
  EXPECT_EQ(link.settings().box_address, "10.0.0.9");
}

TEST(BeaconFollower, ConfiguredNodeNotHeardKeepsTheAddressAndWarnsAfterSixSecondsThenEveryThirty) {
  test::FakeLinkedStageboxTransport link;
  link.set_settings({"10.0.0.9", false, "stage-left", ""});
  // The one heard box is not the configured node and must not be taken in its place.
  link.set_peers({box("a", "10.0.0.1")});
  BoxLostTracker tracker;
  BeaconFollower follower(fake_interfaces());
  std::vector<int64_t> warned;
  // The call at 0 s starts the count. The first warning is due at 6 s and the others 30 s apart,
  // which gives 6, 36 and 66; the next would be 96, past the end of the loop.
  for (int64_t t = 0; t <= 70; t += 2) {
    const auto outcome = follower.follow(link, tracker, kNow + t * kS);
    EXPECT_FALSE(outcome.learned);
    if (outcome.lost) {
      warned.push_back(t);
      EXPECT_EQ(outcome.lost_address, "10.0.0.9");
      EXPECT_EQ(outcome.lost_seconds, uint32_t(t));
    }
  }
  EXPECT_EQ(warned, (std::vector<int64_t>{6, 36, 66}));
  EXPECT_EQ(link.settings().box_address, "10.0.0.9");
}

TEST(BeaconFollower, ConfiguredInterfaceLimitsTheCandidatesAndBindsTheSocket) {
  test::FakeLinkedStageboxTransport link;
  link.set_settings({"192.168.10.50", true, "", "en7"});
  // "a" has the smaller name but is heard on interface 3. The filter for "en7", index 7, has to
  // run before the name order for "b" to win.
  link.set_peers({box("a", "10.0.0.1", 3), box("b", "10.0.0.2", 7)});
  BoxLostTracker tracker;
  const auto outcome = BeaconFollower(fake_interfaces()).follow(link, tracker, kNow);
  EXPECT_EQ(outcome.learned_address, "10.0.0.2");
  EXPECT_EQ(link.bindings(), std::vector<uint32_t>{7});
}

TEST(BeaconFollower, LoopbackIsNeverBound) {
  test::FakeLinkedStageboxTransport link;
  link.set_settings({"10.0.0.1", false, "", "lo"});
  link.set_peers({box("a", "10.0.0.1", 1)});
  BoxLostTracker tracker;
  BeaconFollower(fake_interfaces()).follow(link, tracker, kNow);
  // "lo" resolves to index 1 and the box is heard there, yet the index handed to the transport is
  // 0, which names no interface.
  EXPECT_EQ(link.bindings(), std::vector<uint32_t>{0});
}

TEST(BeaconFollower, SocketFollowsTheInterfaceWhereTheBoxIsHeard) {
  test::FakeLinkedStageboxTransport link;
  link.set_settings({"10.0.0.1", false, "", ""});
  BoxLostTracker tracker;
  BeaconFollower follower(fake_interfaces());

  // Only the last entry can decide the binding: "x" is on interface 7 but has another address, and
  // the first "a" has index 0, which names no interface.
  link.set_peers({box("x", "10.0.0.5", 7), box("a", "10.0.0.1", 0), box("a", "10.0.0.1", 3)});
  follower.follow(link, tracker, kNow);
  EXPECT_EQ(link.bindings(), std::vector<uint32_t>{3});

  link.set_peers({box("a", "10.0.0.1", 7, 7 * kS)});  // heard too long ago: the binding stays
  follower.follow(link, tracker, kNow);
  EXPECT_EQ(link.bindings(), std::vector<uint32_t>{3});
}

}  // namespace
}  // namespace kel::driver
