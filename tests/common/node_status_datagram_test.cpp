/*
 * Checks the 1016-byte status record in both directions: content built into a record and
 * serialized, and received bytes parsed back into a record with flags for its optional groups.
 * Filled supplies one richly populated content, and its expected bytes exist twice, once assembled
 * field by field at numeric offsets and once as hex. The builder is compared with both forms, and
 * the reader is run on the hex form. Changing the layout therefore means changing filled_expected,
 * the golden hex and the offsets used in single tests together.
 */
#include "common/wire/node_status_datagram.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/common/wire_test_bytes.h"

namespace kel::driver {
namespace {

using kel::test::hex_fixture;
using kel::test::put_le;
using kel::test::put_text;

// The fixed bytes of every status record a node sends, from the wire layout.
std::vector<uint8_t> fixed_bytes(uint32_t version) {
  // Starting from zeros makes a whole-buffer comparison also prove that gaps and unset fields are
  // sent as 0. The last argument of put_le is the width in bytes.
  std::vector<uint8_t> b(1016, 0);
  put_text(b, 0, "_LEK");
  put_le(b, 4, version, 4);
  b[325] = 1;
  put_le(b, 326, 1500, 2);
  put_le(b, 416, 0xFFFF, 2);
  b[469] = 1;
  b[529] = 1;
  return b;
}

// Gives the serialized record the same type as the expected bytes, so EXPECT_EQ can compare whole
// datagrams.
std::vector<uint8_t> wire(const NodeStatusDatagram& r) {
  const auto a = node_status_bytes(r);
  return std::vector<uint8_t>(a.begin(), a.end());
}

// The content refers to the clients and hot arrays beside it, so the object has to outlive each
// build, and a copy would still refer to the arrays of the original.
struct Filled {
  NodeStatusClientEntry clients[2] = {{"Logic Pro", 501}, {"com.example.app", 0x01020304}};
  uint8_t hot[256] = {};
  NodeStatusContent content;

  Filled() {
    hot[0] = 1;
    hot[9] = 1;
    // Channel 255 lies beyond the channel_count of 64 set below, yet its bit is expected in the
    // record: the bitmap is not limited by that count.
    hot[255] = 1;
    hot[10] = 2;  // only 1 marks an active channel
    content.host_input_read = true;
    // Wider than the 16-bit wire field on purpose; the low half, 0x2345, is what gets sent.
    content.rx_target_ms = 0x12345;
    content.node_name = "studio-mac";
    content.clients = clients;
    content.client_count = 2;
    content.hot_channels = hot;
    content.channel_count = 64;
    content.window_first = 8;
    content.window_last = 15;
    content.server_tag = 0xBEEF;
    content.receive_port = 6131;
    content.verifier_active = true;
    content.verifier_locked = true;
    content.verifier_channel = 3;
    content.verifier_compared = 0x1122334455667788ull;
    content.verifier_mismatched = 0x0102030405060708ull;
    // Bit 32 is set to show that the 32-bit wire field keeps the low part, 5.
    content.verifier_relocks = 0x1'0000'0005ull;
    content.verifier_last_realignment = -2;
    content.verifier_total_realignment = -300;
    // 33 characters, more than the 23 that fit beside the closing NUL in the 24-byte field.
    content.build = "2024-05-01 12:00 abcdef0123456789";
  }
};

std::vector<uint8_t> filled_expected(uint32_t version) {
  std::vector<uint8_t> b = fixed_bytes(version);
  // Bit 1 comes from host_input_read; bit 0 is the goodbye flag.
  b[8] = 0x02;
  b[9] = 2;
  put_le(b, 10, 0x2345, 2);
  put_text(b, 12, "studio-mac");
  put_text(b, 44, "Logic Pro");
  // A client entry takes 52 bytes, 48 for the name and 4 for the pid, which puts the second entry
  // at 44 + 52 = 96.
  put_le(b, 44 + 48, 501, 4);
  put_text(b, 96, "com.example.app");
  put_le(b, 96 + 48, 0x01020304, 4);
  // Channel c sits in byte c / 8 at bit c % 8: channel 9 is byte 1, bit 1 (0x02), and channel 255
  // is byte 31, bit 7 (0x80). Channel 10 stays clear because its flag is 2.
  b[284 + 0] = 0x01;
  b[284 + 1] = 0x02;  // channel 9
  b[284 + 31] = 0x80;  // channel 255
  // The channel count goes out twice, in two adjacent fields.
  put_le(b, 316, 64, 4);
  put_le(b, 320, 64, 4);
  put_le(b, 328, 8, 2);
  put_le(b, 330, 15, 2);
  put_le(b, 332, 6131, 2);
  b[334] = 1;
  b[335] = 1;
  put_le(b, 336, 3, 2);
  put_le(b, 338, 0x1122334455667788ull, 8);
  put_le(b, 346, 0x0102030405060708ull, 8);
  put_le(b, 354, 5, 4);
  // -2 as 32-bit two's complement. The total below is first widened to 64 bits so that its sign
  // fills all eight bytes.
  put_le(b, 358, 0xFFFFFFFEu, 4);
  put_le(b, 362, uint64_t(int64_t(-300)), 8);
  put_le(b, 370, 0xBEEF, 2);
  put_text(b, 374, "2024-05-01 12:00 abcdef");  // first 23 characters
  return b;
}

TEST(NodeStatusDatagram, Version7RecordIsWrittenByteForByte) {
  Filled f;
  EXPECT_EQ(wire(build_node_status(f.content)), filled_expected(7));
}

// Setting a uid is enough to raise the version from 7 to 8. The uid takes bytes 398 to 413,
// followed by its source and a marker byte of 2.
TEST(NodeStatusDatagram, Version8CarriesTheNodeUid) {
  Filled f;
  for (size_t i = 0; i < 16; ++i) f.content.node_uid[i] = uint8_t(0xA0 + i);
  f.content.uid_source = 3;
  std::vector<uint8_t> expected = filled_expected(8);
  for (size_t i = 0; i < 16; ++i) expected[398 + i] = uint8_t(0xA0 + i);
  expected[414] = 3;
  expected[415] = 2;
  EXPECT_EQ(wire(build_node_status(f.content)), expected);
}

// All zeros and all 0xFF both count as no uid. The source of 3 must then be left out too, since
// byte 414 is expected to be 0.
TEST(NodeStatusDatagram, UnsetUidKeepsVersion7AndZeroUidBytes) {
  for (uint8_t fill : {uint8_t(0x00), uint8_t(0xFF)}) {
    Filled f;
    f.content.node_uid.fill(fill);
    f.content.uid_source = 3;
    EXPECT_EQ(wire(build_node_status(f.content)), filled_expected(7)) << int(fill);
  }
}

TEST(NodeStatusDatagram, EmptyGoodbyeHasOnlyTheFixedBytes) {
  // Everything but the flag keeps its default, so the nonzero bytes expected are the goodbye bit
  // and those from fixed_bytes.
  NodeStatusContent c;
  c.goodbye = true;
  std::vector<uint8_t> expected = fixed_bytes(7);
  expected[8] = 0x01;
  EXPECT_EQ(wire(build_node_status(c)), expected);
}

TEST(NodeStatusDatagram, TextsAreCutToTheirFields) {
  // 31 characters fill the 32-byte name field exactly with its NUL, 40 must be cut to 31, and the
  // 60 of the client name must be cut to 47.
  const std::string name31(31, 'n');
  const std::string name40(40, 'm');
  const std::string client60(60, 'c');
  NodeStatusClientEntry clients[] = {{client60, 1}};
  NodeStatusContent c;
  c.node_name = name31;
  c.clients = clients;
  c.client_count = 1;
  c.build = "short";
  auto b = wire(build_node_status(c));
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(&b[12]), 31), name31);
  EXPECT_EQ(b[43], 0);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(&b[44]), 47), std::string(47, 'c'));
  EXPECT_EQ(b[44 + 47], 0);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(&b[374])), "short");
  // The rest of the field after a short text has to be zero, not just the byte that ends it.
  for (size_t i = 374 + 5; i < 398; ++i) EXPECT_EQ(b[i], 0) << i;
  c.node_name = name40;
  b = wire(build_node_status(c));
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(&b[12])), std::string(31, 'm'));
}

TEST(NodeStatusDatagram, AtMostFourClientsAreSent) {
  NodeStatusClientEntry clients[6] = {{"a", 1}, {"b", 2}, {"c", 3}, {"d", 4}, {"e", 5}, {"f", 6}};
  NodeStatusContent c;
  c.clients = clients;
  c.client_count = 6;
  const NodeStatusDatagram r = build_node_status(c);
  // The count is lowered along with the list, and the first four entries are kept in order.
  EXPECT_EQ(r.client_count, 4);
  EXPECT_EQ(r.clients[3].pid, 4u);
  EXPECT_STREQ(r.clients[3].name, "d");
}

TEST(NodeStatusDatagram, RoundTripsThroughTheReader) {
  Filled f;
  for (size_t i = 0; i < 16; ++i) f.content.node_uid[i] = uint8_t(i + 1);
  f.content.uid_source = 1;
  const auto bytes = node_status_bytes(build_node_status(f.content));
  const NodeStatusReading r = parse_node_status(bytes.data(), bytes.size());
  ASSERT_TRUE(r.ok());
  EXPECT_TRUE(r.verifier_valid);
  EXPECT_TRUE(r.build_valid);
  EXPECT_TRUE(r.uid_valid);
  // Serializing the parsed record again must give the same bytes, which also covers fields with no
  // check of their own here.
  EXPECT_EQ(wire(r.record), std::vector<uint8_t>(bytes.begin(), bytes.end()));
  EXPECT_EQ(r.record.version, 8u);
  EXPECT_STREQ(r.record.node_name, "studio-mac");
  EXPECT_EQ(r.record.verifier_total_realignment, -300);
}

TEST(NodeStatusDatagram, ReaderRejectsShortAndForeignDatagrams) {
  const auto bytes = node_status_bytes(node_status_defaults());
  // A null pointer is reported as too short even when the length claims a full record.
  EXPECT_EQ(parse_node_status(nullptr, 1016).status, NodeStatusParseStatus::TooShort);
  EXPECT_EQ(parse_node_status(bytes.data(), 333).status, NodeStatusParseStatus::TooShort);
  // 334 bytes is the shortest accepted length; it ends right after the receive port at offset 332.
  EXPECT_TRUE(parse_node_status(bytes.data(), 334).ok());
  auto other = bytes;
  other[0] = '2';  // an audio magic
  EXPECT_EQ(parse_node_status(other.data(), other.size()).status, NodeStatusParseStatus::BadMagic);
}

TEST(NodeStatusDatagram, ReaderKeepsOnlyTheGroupsVersionAndLengthCarry) {
  Filled f;
  for (size_t i = 0; i < 16; ++i) f.content.node_uid[i] = 0x55;
  std::vector<uint8_t> bytes = wire(build_node_status(f.content));
  // Version 3 brings the verifier group, 7 the build and 8 the uid; a later version such as 30 is
  // read like 8. Length counts as well: 415 bytes miss the last byte of the uid group, at offset
  // 415, and 399 bytes lose the verifier and build groups too.
  struct Case {
    uint32_t version;
    size_t length;
    bool verifier, build, uid;
  } cases[] = {
      {2, 1016, false, false, false}, {3, 1016, true, false, false}, {7, 1016, true, true, false},
      {8, 1016, true, true, true},    {8, 415, true, true, false},   {8, 399, false, false, false},
      {30, 1016, true, true, true},
  };
  for (const Case& c : cases) {
    // Just the version changes while the body keeps all groups filled, so a zero read back below
    // means the reader dropped the group and not that the sender left it empty.
    put_le(bytes, 4, c.version, 4);
    const NodeStatusReading r = parse_node_status(bytes.data(), c.length);
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r.verifier_valid, c.verifier) << c.version << "/" << c.length;
    EXPECT_EQ(r.build_valid, c.build) << c.version << "/" << c.length;
    EXPECT_EQ(r.uid_valid, c.uid) << c.version << "/" << c.length;
    EXPECT_EQ(r.record.verifier_compared, c.verifier ? 0x1122334455667788ull : 0);
    EXPECT_EQ(r.record.build[0], c.build ? '2' : 0);
    EXPECT_EQ(r.record.node_uid[0], c.uid ? 0x55 : 0);
    EXPECT_EQ(r.record.receive_port, 6131);
  }
}

TEST(NodeStatusDatagram, ReaderMakesPeerTextsSafe) {
  // Bytes past 1016 do not make the datagram invalid. With no NUL in any text, the reader has to
  // end each field itself, which gives 31, 23 and 47 characters.
  std::vector<uint8_t> bytes(2000, 'x');  // oversize, no NUL anywhere
  put_text(bytes, 0, "_LEK");
  put_le(bytes, 4, 8, 4);
  // A count of 200 is far above the four entries a record holds; the reader must lower it to 4, or
  // a loop over the clients would run past the array.
  bytes[9] = 200;
  const NodeStatusReading r = parse_node_status(bytes.data(), bytes.size());
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(std::string(r.record.node_name), std::string(31, 'x'));
  EXPECT_EQ(std::string(r.record.build), std::string(23, 'x'));
  EXPECT_EQ(std::string(r.record.clients[3].name), std::string(47, 'x'));
  EXPECT_EQ(r.record.client_count, 4);
}

// Golden status datagrams written out in hex from the wire layout: the filled record of version 7
// and 8 and a goodbye.
std::vector<uint8_t> golden_status(uint32_t version) {
  // Each entry is an offset and the bytes placed there, with numbers in little-endian order: 4523
  // is 0x2345, f317 is 6131 and d4fe followed by ff bytes is -300.
  std::vector<uint8_t> b = hex_fixture(
      1016, {
                {0, "5f4c454b 07000000 02 02 4523"},
                {12, "73747564696f2d6d6163"},                                 // studio-mac
                {44, "4c6f6769632050726f"},                                   // Logic Pro
                {92, "f5010000"},                                             // pid 501
                {96, "636f6d2e6578616d706c652e617070"},                       // com.example.app
                {144, "04030201"},                                            // pid 0x01020304
                {284, "0102"},                                                // channels 0 and 9
                {315, "80"},                                                  // channel 255
                {316, "40000000 40000000 00 01 dc05 0800 0f00 f317"},
                {334, "01 01 0300 8877665544332211 0807060504030201 05000000 feffffff"
                      " d4feffffffffffff efbe 0000"},
                {374, "323032342d30352d30312031323a303020616263646566"},  // 23 characters
                {416, "ffff"},
                {469, "01"},
                {529, "01"},
            });
  if (version == 8) {
    // Version 8 differs in the version number and in the 18 bytes from 398 on: the uid, its source
    // 3 and the marker 2.
    kel::test::put_hex(b, {{4, "08000000"}, {398, "a0a1a2a3a4a5a6a7a8a9aaabacadaeaf 03 02"}});
  }
  return b;
}

std::vector<uint8_t> golden_goodbye() {
  // A goodbye still carries the node name, both channel counts, the receive port and the build;
  // clients, bitmap, window and verifier fields stay zero.
  return hex_fixture(1016, {
                               {0, "5f4c454b 07000000 01"},
                               {12, "73747564696f2d6d6163"},
                               {316, "40000000 40000000 00 01 dc05 0000 0000 f317"},
                               {374, "323032342d30352d30312031323a303020616263646566"},
                               {416, "ffff"},
                               {469, "01"},
                               {529, "01"},
                           });
}

TEST(NodeStatusDatagram, GoldenDatagramsParseBackToTheirFields) {
  struct Case {
    const char* name;
    std::vector<uint8_t> bytes;
    uint32_t version;
    uint8_t flags;
    uint8_t clients;
    bool uid;
  };
  const Case cases[] = {
      {"version 7", golden_status(7), 7, 0x02, 2, false},
      {"version 8", golden_status(8), 8, 0x02, 2, true},
      {"goodbye", golden_goodbye(), 7, 0x01, 0, false},
  };
  for (const Case& c : cases) {
    const NodeStatusReading r = parse_node_status(c.bytes.data(), c.bytes.size());
    ASSERT_TRUE(r.ok()) << c.name;
    const NodeStatusDatagram& d = r.record;
    // The goodbye is the one case without clients, so the client count also tells which set of
    // values to expect below.
    const bool full = c.clients != 0;
    EXPECT_EQ(d.magic, kNodeStatusMagic) << c.name;
    EXPECT_EQ(d.version, c.version) << c.name;
    EXPECT_EQ(d.flags, c.flags) << c.name;
    EXPECT_EQ(d.client_count, c.clients) << c.name;
    EXPECT_EQ(d.rx_target_ms, full ? 0x2345 : 0) << c.name;
    EXPECT_STREQ(d.node_name, "studio-mac") << c.name;
    EXPECT_STREQ(d.clients[0].name, full ? "Logic Pro" : "") << c.name;
    EXPECT_EQ(d.clients[0].pid, full ? 501u : 0u) << c.name;
    EXPECT_STREQ(d.clients[1].name, full ? "com.example.app" : "") << c.name;
    EXPECT_EQ(d.clients[1].pid, full ? 0x01020304u : 0u) << c.name;
    EXPECT_EQ(d.hot_bitmap[0], full ? 0x01 : 0) << c.name;
    EXPECT_EQ(d.hot_bitmap[1], full ? 0x02 : 0) << c.name;
    EXPECT_EQ(d.hot_bitmap[31], full ? 0x80 : 0) << c.name;
    EXPECT_EQ(d.channel_count, 64u) << c.name;
    EXPECT_EQ(d.channel_count_again, 64u) << c.name;
    EXPECT_EQ(d.fixed_325, 1) << c.name;
    EXPECT_EQ(d.fixed_326, 1500) << c.name;
    EXPECT_EQ(d.window_first, full ? 8 : 0) << c.name;
    EXPECT_EQ(d.window_last, full ? 15 : 0) << c.name;
    EXPECT_EQ(d.receive_port, 6131) << c.name;
    // True for the goodbye as well, although its verifier fields are zero: the flag follows from
    // version and length, not from the values.
    EXPECT_TRUE(r.verifier_valid) << c.name;
    EXPECT_EQ(d.verifier_active, full ? 1 : 0) << c.name;
    EXPECT_EQ(d.verifier_locked, full ? 1 : 0) << c.name;
    EXPECT_EQ(d.verifier_channel, full ? 3 : 0) << c.name;
    EXPECT_EQ(d.verifier_compared, full ? 0x1122334455667788ull : 0) << c.name;
    EXPECT_EQ(d.verifier_mismatched, full ? 0x0102030405060708ull : 0) << c.name;
    EXPECT_EQ(d.verifier_relocks, full ? 5u : 0u) << c.name;
    // This field is unsigned and holds the bit pattern of -2, while the total on the next line is
    // signed and compares as -300.
    EXPECT_EQ(d.verifier_last_realignment, full ? 0xFFFFFFFEu : 0u) << c.name;
    EXPECT_EQ(d.verifier_total_realignment, full ? -300 : 0) << c.name;
    EXPECT_EQ(d.server_tag, full ? 0xBEEF : 0) << c.name;
    EXPECT_TRUE(r.build_valid) << c.name;
    EXPECT_STREQ(d.build, "2024-05-01 12:00 abcdef") << c.name;
    EXPECT_EQ(r.uid_valid, c.uid) << c.name;
    EXPECT_EQ(d.node_uid[0], c.uid ? 0xA0 : 0) << c.name;
    EXPECT_EQ(d.node_uid[15], c.uid ? 0xAF : 0) << c.name;
    EXPECT_EQ(d.uid_source, c.uid ? 3 : 0) << c.name;
    EXPECT_EQ(d.uid_marker, c.uid ? 2 : 0) << c.name;
    EXPECT_EQ(d.field_416, 0xFFFF) << c.name;
    EXPECT_EQ(d.byte_469, 1) << c.name;
    EXPECT_EQ(d.byte_529, 1) << c.name;
    // Catches a byte that the reader loses or alters in a field not listed above.
    EXPECT_EQ(wire(d), c.bytes) << c.name;
  }
}

// The opposite direction to the parsing test: the same golden bytes have to come out of the
// builder, so builder and reader cannot drift together without a failure here.
TEST(NodeStatusDatagram, BuilderWritesTheGoldenDatagrams) {
  Filled v7;
  EXPECT_EQ(wire(build_node_status(v7.content)), golden_status(7));
  Filled v8;
  for (size_t i = 0; i < 16; ++i) v8.content.node_uid[i] = uint8_t(0xA0 + i);
  v8.content.uid_source = 3;
  EXPECT_EQ(wire(build_node_status(v8.content)), golden_status(8));
  // Sets just the fields a goodbye is expected to carry; the overlong build text has to be cut to
  // 23 characters here as well.
  NodeStatusContent bye;
  bye.goodbye = true;
  bye.node_name = "studio-mac";
  bye.channel_count = 64;
  bye.receive_port = 6131;
  bye.build = "2024-05-01 12:00 abcdef0123456789";
  EXPECT_EQ(wire(build_node_status(bye)), golden_goodbye());
}

}  // namespace
}  // namespace kel::driver
