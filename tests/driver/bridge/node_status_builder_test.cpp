/*
 * Checks the status datagram against byte images laid out by hand. Inputs from a busy bridge or
 * from the defaults go through NodeStatusBuilder::build, and the result is compared as a whole or
 * at chosen offsets. The builder remembers the pull count of its previous build, so the order of
 * builds decides the input flag. The inputs only point at the client and channel arrays, which
 * therefore have to stay alive during a build.
 */
#include "driver/bridge/node_status_builder.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "tests/common/wire_test_bytes.h"
#include "tests/support/alloc_counter.h"

namespace kel::driver {
namespace {

using test::hex_fixture;
using test::put_text;

std::vector<uint8_t> wire(const NodeStatusDatagram& r) {
  const auto a = node_status_bytes(r);
  return std::vector<uint8_t>(a.begin(), a.end());
}

// A bridge with five clients, eight hot channels, a running verifier and a node uid.
struct Studio {
  // One client more than the datagram has entries for, and in an order that differs from the one
  // expected on the wire.
  std::vector<BridgeClient> clients = {
      {"coreaudiod", 88, 1, false},
      {"Logic Pro", 501, 2, false},
      {"com.example.player", 602, 3, false},
      {"sox", 703, 4, false},
      {"Ableton Live", 904, 5, true},
  };
  uint8_t hot[256] = {};
  NodeStatusInputs in;

  Studio() {
    for (int i = 0; i < 8; ++i) hot[i] = 1;
    hot[200] = 1;
    hot[201] = 2;  // only 1 marks an active channel
    in.pull_count = 5;
    in.node_name = "KelvaneAudio-studio";
    // The inputs point into this object's own vector and array, so a copy of a Studio would still
    // refer to the original.
    in.clients = clients.data();
    in.client_count = clients.size();
    in.hot_channels = hot;
    in.channel_count = 80;
    in.window_first = 0;
    in.window_last = 7;
    in.server_tag = 0x0102;
    in.receive_port = 6131;
    // Needs more than 16 bits; the expected datagram carries only its low part, 2.
    in.rx_target_ms = 0x10002;
    in.verifier_active = true;
    in.verifier_channel = 5;
    in.verifier_compared = 1000;
    in.verifier_mismatched = 3;
    in.verifier_relocks = 2;
    // Negative, to show that the sign survives: it is expected as ff ff ff ff.
    in.verifier_last_realignment = -1;
    in.verifier_total_realignment = 7;
    for (size_t i = 0; i < 16; ++i) in.node_uid[i] = uint8_t(0x10 + i);
    in.uid_source = 2;
    // These 24 characters are one too many for the 24 byte field, which keeps its last byte for
    // the terminator.
    in.build = "0.1.0-dev+20261216.local";
  }
};

std::vector<uint8_t> studio_bytes() {
  // Numbers are low byte first, so 904, which is 0x388, reads 88 03 00 00. A client entry takes 52
  // bytes, 48 for the name and 4 for the number, so entries start at 44, 96, 148 and 200. Channel
  // n has bit n % 8 of byte 284 + n / 8: channel 200 is bit 0 of byte 309, and channel 201 would
  // have made that byte 03.
  std::vector<uint8_t> b = hex_fixture(1016, {
      {0, "5f4c454b 08000000 02 04 0200"},
      {92, "88030000"},    // Ableton Live, running IO
      {144, "5a020000"},   // com.example.player
      {196, "f5010000"},   // Logic Pro
      {248, "bf020000"},   // sox; coreaudiod is cut
      {284, "ff"},         // channels 0-7
      {309, "01"},         // channel 200
      {316, "50000000 50000000 00 01 dc05 0000 0700 f317"},
      {334, "01 00 0500 e803000000000000 0300000000000000 02000000 ffffffff 0700000000000000 0201"},
      {398, "101112131415161718191a1b1c1d1e1f 02 02 ffff"},
      {469, "01"},
      {529, "01"},
  });
  put_text(b, 12, "KelvaneAudio-studio");
  put_text(b, 44, "Ableton Live");
  put_text(b, 96, "com.example.player");
  put_text(b, 148, "Logic Pro");
  put_text(b, 200, "sox");
  put_text(b, 374, "0.1.0-dev+20261216.loca");
  return b;
}

TEST(NodeStatusBuilder, StudioStatusIsWrittenByteForByte) {
  Studio s;
  NodeStatusBuilder builder;
  EXPECT_EQ(wire(builder.build(s.in, false)), studio_bytes());
}

TEST(NodeStatusBuilder, UnsetUidGivesVersion7WithoutUidBytes) {
  for (uint8_t fill : {uint8_t(0x00), uint8_t(0xFF)}) {
    Studio s;
    s.in.node_uid.fill(fill);
    NodeStatusBuilder builder;
    std::vector<uint8_t> expected = studio_bytes();
    expected[4] = 7;
    // Clears the 16 uid bytes and the two after them, although uid_source is still 2 in the
    // inputs. The ff ff at 416 lies just behind and stays.
    std::memset(&expected[398], 0, 18);
    EXPECT_EQ(wire(builder.build(s.in, false)), expected) << int(fill);
  }
}

TEST(NodeStatusBuilder, GoodbyeOfABridgeWithoutClientsHasOnlyTheFixedBytes) {
  NodeStatusInputs in;
  in.build = "";
  NodeStatusBuilder builder;
  const std::vector<uint8_t> expected = hex_fixture(1016, {
      {0, "5f4c454b 07000000 01 00"},
      {325, "01 dc05"},
      {416, "ffff"},
      {469, "01"},
      {529, "01"},
  });
  EXPECT_EQ(wire(builder.build(in, true)), expected);
}

TEST(NodeStatusBuilder, InputFlagMarksHostReadsSinceThePreviousBuild) {
  NodeStatusInputs in;
  NodeStatusBuilder builder;
  struct Step {
    uint64_t pulls;
    bool goodbye;
    // The count is remembered by goodbye builds too: going from 5 to 6 adds 0x02 to the goodbye's
    // 0x01, and repeating 6 leaves 0x01 alone.
    uint8_t flags;
  } steps[] = {
      {0, false, 0x00},  // no reads yet
      {5, false, 0x02},  // reads before the first build that saw them
      {5, false, 0x00},  // none since
      {6, true, 0x03},   // the goodbye follows the same rule
      {6, true, 0x01},
  };
  for (const Step& s : steps) {
    in.pull_count = s.pulls;
    EXPECT_EQ(builder.build(in, s.goodbye).flags, s.flags) << s.pulls << " " << s.goodbye;
    EXPECT_EQ(builder.last_pull_count(), s.pulls);
  }
}

TEST(NodeStatusBuilder, NoClientsLeavesAllFourEntriesZero) {
  Studio s;
  // The client pointer still leads to five clients; the count alone must stop them from being
  // written.
  s.in.client_count = 0;
  NodeStatusBuilder builder;
  const auto b = wire(builder.build(s.in, false));
  EXPECT_EQ(b[9], 0);
  // Four entries of 52 bytes from offset 44 end at 252.
  for (size_t i = 44; i < 252; ++i) ASSERT_EQ(b[i], 0) << i;
}

TEST(NodeStatusBuilder, DefaultBuildFieldIsTheBuildStamp) {
  NodeStatusInputs in;
  NodeStatusBuilder builder;
  const NodeStatusDatagram r = builder.build(in, false);
  EXPECT_EQ(std::string(r.build), std::string(kBuildStamp).substr(0, 23));
  EXPECT_EQ(r.build[23], '\0');
}

TEST(NodeStatusBuilder, BuildNeverAllocates) {
  Studio s;
  s.clients[1].name = std::string(60, 'L');  // longer than its field and than any inline string
  s.in.clients = s.clients.data();
  NodeStatusBuilder builder;
  // Created after the long name and the builder, so that their own allocations are not counted.
  test::AllocationCounter counter;
  uint8_t count = 0;
  // The last of the hundred builds is a goodbye, so both kinds are covered.
  for (int i = 0; i < 100; ++i) count = builder.build(s.in, i == 99).client_count;
  EXPECT_EQ(counter.count(), 0u);
  EXPECT_EQ(count, 4);
}

}  // namespace
}  // namespace kel::driver
