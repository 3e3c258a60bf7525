/*
 * Checks how a node gets its uid and its instance number. The uid tests fill a NodeIdentityInputs
 * by hand, or from a uid file and a host name, and look at both the resolved uid and its reported
 * source: a set persisted uid wins, an unset one gives way to the uid derived from the host name.
 * The instance number tests check the bit shaping alone first, then the draw through stub random
 * sources.
 */
#include "driver/bridge/node_identity.h"

#include <gtest/gtest.h>

#include <cstring>
#include <set>
#include <string>
#include <string_view>

#include "driver/bridge/node_name.h"
#include "tests/support/temp_dir.h"

namespace kel::driver {
namespace {

NodeUid name_uid(std::string_view text) {
  return name_based_node_uid(reinterpret_cast<const uint8_t*>(text.data()), text.size());
}

TEST(NodeIdentity, NameBasedUidMatchesTheGoldenValues) {
  struct Case {
    const char* host;
    const char* hex;
  } cases[] = {
      {"", "9f7140b9252f4ed39f7140b9252f8ed3"},
      {"studio", "c22454aefcf845298faabffdb9202cf9"},
      {"studio2", "dc710057da9b4ce18f51168b5265f7b9"},
      {"a", "1cffac9a2fcf48768940c31ad991eac0"},
  };
  for (const Case& c : cases) EXPECT_EQ(node_uid_to_hex(name_uid(c.host)), c.hex) << c.host;
  // A null pointer counts as empty text whatever length comes with it, so the 5 must not lead to a
  // read.
  EXPECT_EQ(name_based_node_uid(nullptr, 5), name_uid(""));
}

TEST(NodeIdentity, SetPersistedUidComesFromTheFile) {
  NodeIdentityInputs in;
  // Byte 0 becomes zero here, so a uid with a zero byte in it still counts as set.
  for (size_t i = 0; i < 16; ++i) in.persisted_uid[i] = uint8_t(i);
  in.host_name = "studio";
  const NodeIdentity id = resolve_node_identity(in);
  EXPECT_EQ(id.uid, in.persisted_uid);
  EXPECT_EQ(id.source, kNodeUidSourceFile);
}

TEST(NodeIdentity, UnsetPersistedUidFallsBackToTheHostName) {
  for (uint8_t fill : {uint8_t(0x00), uint8_t(0xFF)}) {
    NodeIdentityInputs in;
    in.persisted_uid.fill(fill);
    in.host_name = "studio";
    const NodeIdentity id = resolve_node_identity(in);
    EXPECT_EQ(id.uid, name_uid("studio")) << int(fill);
    EXPECT_EQ(id.source, kNodeUidSourceName) << int(fill);
  }
}

TEST(NodeIdentity, CorruptFileGivesTheNameBasedUidOnEveryStart) {
  test::TempDir dir;
  const std::string path = dir.file("node_uid");
  // The digits spell the unset uid, so the file yields nothing usable and must stay as it is.
  ASSERT_TRUE(test::write_file(path, "00000000000000000000000000000000\n"));
  for (int start = 0; start < 2; ++start) {
    const NodeName name = node_name_for_host(std::string("studio.local"));
    NodeIdentityInputs in;
    in.persisted_uid = load_or_create_node_uid(path);
    in.host_name = name.host_name;
    const NodeIdentity id = resolve_node_identity(in);
    // The same value as for "studio" in the golden table, so ".local" is cut before the uid is
    // derived.
    EXPECT_EQ(node_uid_to_hex(id.uid), "c22454aefcf845298faabffdb9202cf9");
    EXPECT_EQ(id.source, kNodeUidSourceName);
  }
  EXPECT_EQ(test::read_file(path), "00000000000000000000000000000000\n");
}

TEST(NodeIdentity, InstanceNumberHasBit31ClearAndBit28Set) {
  struct Case {
    uint32_t r, id;
  } cases[] = {
      {0x00000000u, 0x10000000u}, {0xFFFFFFFFu, 0x7FFFFFFFu},
      {0x80000000u, 0x10000000u}, {0x12345678u, 0x12345678u},
      {0x8EADBEEFu, 0x1EADBEEFu},
  };
  // For example 0x8EADBEEF loses bit 31 to become 0x0EADBEEF, then gains bit 28 to become
  // 0x1EADBEEF.
  for (const Case& c : cases) EXPECT_EQ(instance_id_from(c.r), c.id) << std::hex << c.r;
}

bool fixed_random(void* out, size_t size) {
  std::memset(out, 0xA5, size);
  return true;
}
bool failing_random(void*, size_t) { return false; }

TEST(NodeIdentity, InstanceNumberIsDrawnFromTheRandomSource) {
  // Equal bytes make the expected number independent of byte order.
  EXPECT_EQ(new_instance_id(fixed_random), instance_id_from(0xA5A5A5A5u));
  const uint32_t fallback = new_instance_id(failing_random);
  // The fallback value is not predictable, so only bits 31 and 28 are checked.
  EXPECT_EQ(fallback & 0x90000000u, 0x10000000u);
  std::set<uint32_t> seen;
  for (int i = 0; i < 8; ++i) seen.insert(new_instance_id());
  // Single repeats are allowed; only eight equal draws fail.
  EXPECT_GT(seen.size(), 1u);
}

}  // namespace
}  // namespace kel::driver
