/*
 * Checks how choose_box picks one box from the table of heard peers. Each row of a table gives the
 * peers, the configured node, the interface filter, the current address and the expected choice,
 * and one loop runs them all against a fixed time and a 6 s window.
 */
#include "driver/stagebox/box_choice.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kel::driver {
namespace {

constexpr int64_t kChoiceNow = 100'000'000'000;
constexpr int64_t kWindow = 6'000'000'000;

// The age is taken off kChoiceNow, so an age equal to kWindow lies on the edge and still counts,
// while one nanosecond more does not.
BeaconPeer peer(const std::string& name, const std::string& ip, int64_t age_ns = 0, uint32_t ifindex = 0,
                uint8_t kind = 4) {
  BeaconPeer p;
  p.name = name;
  p.ip = ip;
  p.kind = kind;
  p.last_seen = kChoiceNow - age_ns;
  p.ifindex = ifindex;
  return p;
}

// An empty node or an ifindex of 0 means that nothing is configured for it. When found is false,
// address and name are expected to be empty.
struct Case {
  const char* what;
  std::vector<BeaconPeer> peers;
  std::string node;
  uint32_t ifindex;
  std::string current;
  bool found;
  std::string address;
  std::string name;
};

TEST(ChooseBox, PicksTheBoxByNodeCurrentAddressOrSmallestName) {
  const std::vector<Case> cases = {
      {"empty table", {}, "", 0, "10.0.0.1", false, "", ""},
      {"keeps the current box when heard",
       {peer("b", "10.0.0.2"), peer("a", "10.0.0.1"), peer("c", "10.0.0.3")}, "", 0, "10.0.0.2", true, "10.0.0.2", "b"},
      {"smallest name when the current box is not heard",
       {peer("b", "10.0.0.2"), peer("ab", "10.0.0.4"), peer("a", "10.0.0.1")}, "", 0, "10.0.0.9", true, "10.0.0.1",
       "a"},
      {"a prefix sorts before its extensions", {peer("box-1", "10.0.0.2"), peer("box", "10.0.0.3")}, "", 0, "", true,
       "10.0.0.3", "box"},
      {"bytes above 0x7f sort after ASCII", {peer("\xc3\xa9t", "10.0.0.2"), peer("z", "10.0.0.3")}, "", 0, "", true,
       "10.0.0.3", "z"},
      {"the last of several at the current address",
       {peer("x", "10.0.0.5"), peer("y", "10.0.0.5")}, "", 0, "10.0.0.5", true, "10.0.0.5", "y"},
      {"the first of equal names", {peer("a", "10.0.0.7"), peer("a", "10.0.0.8")}, "", 0, "", true, "10.0.0.7", "a"},
      {"configured node", {peer("a", "10.0.0.1"), peer("n", "10.0.0.6"), peer("n", "10.0.0.7")}, "n", 0, "10.0.0.1",
       true, "10.0.0.6", "n"},
      {"configured node not heard", {peer("a", "10.0.0.1")}, "n", 0, "10.0.0.1", false, "", ""},
      {"configured node heard too long ago", {peer("n", "10.0.0.6", kWindow + 1)}, "n", 0, "", false, "", ""},
      {"heard exactly at the window's edge", {peer("n", "10.0.0.6", kWindow)}, "n", 0, "", true, "10.0.0.6", "n"},
      {"other kinds are not boxes", {peer("a", "10.0.0.1", 0, 0, 5), peer("b", "10.0.0.2", 0, 0, 2)}, "", 0, "", false,
       "", ""},
      {"a peer without an address is no candidate", {peer("a", ""), peer("b", "10.0.0.2")}, "", 0, "", true,
       "10.0.0.2", "b"},
      {"configured interface filters other interfaces",
       {peer("a", "10.0.0.1", 0, 3), peer("b", "10.0.0.2", 0, 2), peer("c", "10.0.0.3", 0, 0)}, "", 2, "", true,
       "10.0.0.2", "b"},
      {"interface index 0 of a peer passes any filter", {peer("a", "10.0.0.1", 0, 3), peer("c", "10.0.0.3", 0, 0)}, "",
       2, "", true, "10.0.0.3", "c"},
  };
  for (const auto& c : cases) {
    const BoxChoice choice = choose_box(c.peers, c.node, c.ifindex, c.current, kChoiceNow, kWindow);
    EXPECT_EQ(choice.found, c.found) << c.what;
    EXPECT_EQ(choice.address, c.address) << c.what;
    EXPECT_EQ(choice.name, c.name) << c.what;
  }
}

}  // namespace
}  // namespace kel::driver
