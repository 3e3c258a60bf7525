/*
 * Checks who owns a stagebox according to its status, and the texts that name the owner. An owner
 * record is weighed against the local host's address, port and identity, which gives Owner, Denied
 * or Unknown and a hint to refresh the claim. Most tests build the record or the text directly;
 * the last goes the whole way from raw status bytes through parsing to the decision.
 */
#include "driver/stagebox/stagebox_owner.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/common/wire_test_bytes.h"

namespace kel::driver {
namespace {

using kel::test::put_le;
using kel::test::put_text;

// The result stays in network byte order, as inet_pton writes it, so both sides of an ownership
// comparison must be built this way.
uint32_t address_of(const char* text) {
  in_addr a{};
  inet_pton(AF_INET, text, &a);
  return a.s_addr;
}

constexpr uint16_t kPort = 6134;
constexpr uint32_t kUid = 0x1234;

StageboxOwner owner(uint8_t state, const char* address, uint16_t port, uint32_t uid) {
  StageboxOwner o;
  o.state = state;
  o.address = address_of(address);
  o.port = port;
  o.uid = uid;
  return o;
}

const char* name(ReturnState s) {
  switch (s) {
    case ReturnState::Unknown: return "unknown";
    case ReturnState::Owner: return "owner";
    case ReturnState::Denied: return "denied";
  }
  return "?";
}

// State 0 is Unknown whatever the other fields say. State 1 needs address and port to match and
// ignores the identity; state 2 needs all three; 3 and 255 are Denied even with a full match.
TEST(StageboxOwner, OwnershipTable) {
  const LocalClaimant self{address_of("10.77.0.1"), kPort, kUid};
  struct Case {
    const char* name;
    StageboxOwner owner;
    ReturnState expected;
  } cases[] = {
      {"state 2, this host", owner(2, "10.77.0.1", kPort, kUid), ReturnState::Owner},
      {"state 2, other identity", owner(2, "10.77.0.1", kPort, 0x9999), ReturnState::Denied},
      {"state 2, identity 0", owner(2, "10.77.0.1", kPort, 0), ReturnState::Denied},
      {"state 2, other port", owner(2, "10.77.0.1", 6135, kUid), ReturnState::Denied},
      {"state 2, other host same port and identity", owner(2, "10.77.0.2", kPort, kUid),
       ReturnState::Denied},
      {"state 1, this host, any identity", owner(1, "10.77.0.1", kPort, 0x9999), ReturnState::Owner},
      {"state 1, other port", owner(1, "10.77.0.1", 6135, kUid), ReturnState::Denied},
      {"state 1, other host same port", owner(1, "10.77.0.2", kPort, kUid), ReturnState::Denied},
      {"state 1, no address", owner(1, "0.0.0.0", kPort, kUid), ReturnState::Denied},
      {"state 0", owner(0, "10.77.0.1", kPort, kUid), ReturnState::Unknown},
      {"state 0, other host", owner(0, "1.2.3.4", 1, 2), ReturnState::Unknown},
      {"state 3", owner(3, "10.77.0.1", kPort, kUid), ReturnState::Denied},
      {"state 255", owner(255, "10.77.0.1", kPort, kUid), ReturnState::Denied},
  };
  for (const Case& c : cases) {
    EXPECT_STREQ(name(decide_ownership(c.owner, self, false).state), name(c.expected)) << c.name;
  }
}

TEST(StageboxOwner, TwoHostsOnTheSamePortNeverBothOwnTheBox) {
  const LocalClaimant host_a{address_of("10.77.0.1"), kPort, kUid};
  const LocalClaimant host_b{address_of("10.77.0.2"), kPort, kUid};  // same name hash, same port
  for (uint8_t state : {uint8_t(1), uint8_t(2)}) {
    const StageboxOwner o = owner(state, "10.77.0.1", kPort, kUid);
    EXPECT_EQ(decide_ownership(o, host_a, true).state, ReturnState::Owner) << int(state);
    EXPECT_EQ(decide_ownership(o, host_b, true).state, ReturnState::Denied) << int(state);
  }
}

// Address 0 on both sides is an equal pair, yet must not count as a match: a host that does not
// know its own address would otherwise own a box that reports none.
TEST(StageboxOwner, UnknownLocalAddressNeverOwns) {
  const LocalClaimant unknown{0, kPort, kUid};
  EXPECT_EQ(decide_ownership(owner(1, "0.0.0.0", kPort, kUid), unknown, true).state,
            ReturnState::Denied);
  EXPECT_EQ(decide_ownership(owner(2, "0.0.0.0", kPort, kUid), unknown, true).state,
            ReturnState::Denied);
}

TEST(StageboxOwner, PortOnlyOwnershipRefreshesTheClaimWhileAWindowHolds) {
  const LocalClaimant self{address_of("10.77.0.1"), kPort, kUid};
  // Identity 7 differs from kUid, so this host owns by address and port alone. The refresh needs
  // state 1, a held window and ownership; each of the next three lines takes one of these away.
  EXPECT_TRUE(decide_ownership(owner(1, "10.77.0.1", kPort, 7), self, true).claim_refresh);
  EXPECT_FALSE(decide_ownership(owner(1, "10.77.0.1", kPort, 7), self, false).claim_refresh);
  EXPECT_FALSE(decide_ownership(owner(2, "10.77.0.1", kPort, kUid), self, true).claim_refresh);
  EXPECT_FALSE(decide_ownership(owner(1, "10.77.0.9", kPort, 7), self, true).claim_refresh);
}

TEST(StageboxOwner, OwnerTextNamesAddressPortAndIdentity) {
  char text[kOwnerTextSize];
  // The returned length leaves out the terminator: 14 characters of address and port, a space and
  // 8 of identity make 23.
  EXPECT_EQ(format_owner_text(owner(2, "10.77.0.1", 6134, 4660), text, sizeof text), 23u);
  EXPECT_STREQ(text, "10.77.0.1:6134 uid=4660");
  // The longest value of each field gives 36 characters, so kOwnerTextSize must be at least 37.
  format_owner_text(owner(2, "255.255.255.255", 65535, 0xFFFFFFFFu), text, sizeof text);
  EXPECT_STREQ(text, "255.255.255.255:65535 uid=4294967295");
  char tiny[6];
  EXPECT_EQ(format_owner_text(owner(2, "10.77.0.1", 6134, 1), tiny, sizeof tiny), 5u);
  EXPECT_STREQ(tiny, "10.77");
}

TEST(StageboxOwner, DeniedTextNamesTheOwner) {
  char text[kLastErrorSize];
  format_owner_denied_text("10.77.0.2:6134 uid=7", text, sizeof text);
  EXPECT_EQ(std::string(text),
            "выходы стейджбокса заняты: хозяин 10.77.0.2:6134 uid=7 — устройство работает только "
            "входом; «Забрать» в Driver Panel или остановите хозяина");
  char cut[10];
  // The length counts bytes, not letters: a Cyrillic letter takes two bytes in UTF-8, and the
  // tenth byte is left for the terminator.
  EXPECT_EQ(format_owner_denied_text("x", cut, sizeof cut), 9u);
}

TEST(StageboxOwner, OwnerBlockNeedsVersion14) {
  std::vector<uint8_t> b(1016, 0);
  put_text(b, 0, "_LEK");
  put_le(b, 4, 13, 4);
  // The address sits at 602 to 605 in network order; 604 keeps its 0, which gives 10.77.0.2. Port,
  // state and identity follow at 606, 608 and 610, the numbers in little-endian order.
  b[602] = 10;
  b[603] = 77;
  b[605] = 2;
  put_le(b, 606, 6134, 2);
  b[608] = 2;
  put_le(b, 610, 4660, 4);
  StageboxOwner o;
  EXPECT_FALSE(stagebox_owner_from_status(parse_stagebox_status(b.data(), b.size()), &o));
  put_le(b, 4, 14, 4);
  // Version and length must both allow the owner block: at version 14, 623 bytes are still one too
  // few.
  EXPECT_FALSE(stagebox_owner_from_status(parse_stagebox_status(b.data(), 623), &o));
  ASSERT_TRUE(stagebox_owner_from_status(parse_stagebox_status(b.data(), 624), &o));
  EXPECT_EQ(o.address, address_of("10.77.0.2"));
  EXPECT_EQ(o.port, 6134);
  EXPECT_EQ(o.state, 2);
  EXPECT_EQ(o.uid, 4660u);
  const LocalClaimant self{address_of("10.77.0.2"), 6134, 4660};
  EXPECT_EQ(decide_ownership(o, self, false).state, ReturnState::Owner);
}

}  // namespace
}  // namespace kel::driver
