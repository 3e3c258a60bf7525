/*
 * Checks the encoding and parsing of discovery datagrams: announcements and pings, told apart by a
 * 4-byte magic, both 77 bytes long with a 64-byte name field at offset 13. The tests build a
 * datagram with an encoder or byte by byte, alter or resize it, and hand pointer and length to the
 * parsers, the classifier or the function that turns a ping into a reply. Byte orders are mixed:
 * the magic and the ping timestamp are little-endian, the numbers in an announcement big-endian.
 */
#include "common/discovery/beacon_datagram.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace kel {
namespace {

// A vector, unlike the fixed-size datagram, can be shortened or extended by the tests.
std::vector<uint8_t> bytes_of(const BeaconDatagram& d) { return std::vector<uint8_t>(d.begin(), d.end()); }

// A 77-byte datagram: the given head, then zeros.
std::vector<uint8_t> padded(std::vector<uint8_t> head, size_t size = kBeaconDatagramSize) {
  head.resize(size, 0);
  return head;
}

// Bytes past 77 are zero, so from size 81 on the parser sees an extension whose values are 0 until
// a test fills them in.
std::vector<uint8_t> announce_bytes(std::string_view name, size_t size = kBeaconDatagramSize) {
  auto d = bytes_of(encode_beacon_announce(4, 2, 18, 7, name));
  d.resize(size, 0);
  return d;
}

TEST(BeaconDatagram, AnnouncementIsWrittenByteForByte) {
  const auto expected = padded({0x21, 0x4C, 0x45, 0x4B,           // magic KEL! little-endian
                                0x04,                             // kind
                                0x12, 0x34,                       // a, big-endian
                                0x17, 0xF6,                       // b = 6134
                                0xA1, 0xB2, 0xC3, 0xD4,           // instance
                                'b', 'o', 'x', '-', '1'});
  EXPECT_EQ(bytes_of(encode_beacon_announce(4, 0x1234, 6134, 0xA1B2C3D4u, "box-1")), expected);
}

// The timestamp starts right after the type byte, at the unaligned offset 5, and goes out lowest
// byte first.
TEST(BeaconDatagram, PingIsWrittenByteForByte) {
  const auto expected = padded({0x50, 0x4C, 0x45, 0x4B,                          // magic KELP little-endian
                                0x00,                                            // type ping
                                0x08, 0x07, 0x06, 0x05, 0x04, 0x03, 0x02, 0x01,  // µs, little-endian
                                'c', 'l', 'i'});
  EXPECT_EQ(bytes_of(encode_beacon_ping(0x0102030405060708ll, "cli")), expected);
}

TEST(BeaconDatagram, NegativePingTimestampRoundTrips) {
  const auto d = encode_beacon_ping(-5, "x");
  // -5 is 0xFFFFFFFFFFFFFFFB in two's complement: the lowest byte lands at offset 5 and the
  // highest, which carries the sign, at 12.
  EXPECT_EQ(d[5], 0xFB);
  EXPECT_EQ(d[12], 0xFF);
  const auto back = parse_beacon_ping(d.data(), d.size());
  ASSERT_TRUE(back);
  EXPECT_EQ(back->sent_us, -5);
}

TEST(BeaconDatagram, AnnouncementRoundTripsEveryField) {
  const auto d = encode_beacon_announce(5, 0xFFFF, 6134, 0x10000001u, "direct-studio-6134");
  const auto peer = parse_beacon_announce(d.data(), d.size());
  ASSERT_TRUE(peer);
  EXPECT_EQ(peer->name, "direct-studio-6134");
  EXPECT_EQ(peer->kind, 5);
  EXPECT_EQ(peer->a, 0xFFFF);
  EXPECT_EQ(peer->b, 6134);
  EXPECT_EQ(peer->instance, 0x10000001u);
  // From here on the fields are not part of a 77-byte datagram, so the parser must leave them at
  // these defaults.
  EXPECT_EQ(peer->rtt_ms, -1.0);
  EXPECT_EQ(peer->ext_a, 0);
  EXPECT_EQ(peer->ext_b, 0);
  EXPECT_TRUE(peer->id_hex.empty());
  EXPECT_TRUE(peer->ip.empty());
  EXPECT_EQ(peer->last_seen, 0);
  EXPECT_EQ(peer->ifindex, 0u);
}

// Two optional parts follow the 77 bytes: two big-endian 16-bit numbers up to byte 81, then an
// 8-byte id up to byte 89. A part that is cut short is ignored as a whole while the parts before
// it still count, so 88 bytes give 18 and 14 but no id. An all-zero id reads as none, and bytes
// after 89 are ignored.
TEST(BeaconDatagram, ExtensionAndNodeIdDependOnLength) {
  struct Case {
    const char* what;
    size_t length;
    std::vector<uint8_t> tail;  // bytes from offset 77
    uint16_t ext_a, ext_b;
    const char* id_hex;
  } cases[] = {
      {"exactly 77 bytes", 77, {}, 0, 0, ""},
      {"80 bytes: extension cut short", 80, {0x00, 0x12, 0x00}, 0, 0, ""},
      {"81 bytes: extension, no id", 81, {0x00, 0x12, 0x00, 0x0E}, 18, 14, ""},
      {"88 bytes: id cut short", 88, {0x00, 0x12, 0x00, 0x0E, 1, 2, 3, 4, 5, 6, 7}, 18, 14, ""},
      {"89 bytes, all-zero id", 89, {0x00, 0x12, 0x00, 0x0E, 0, 0, 0, 0, 0, 0, 0, 0}, 18, 14, ""},
      {"89 bytes with id", 89, {0x01, 0x00, 0xAB, 0xCD, 0x00, 0x1F, 0xA0, 0xFF, 0x00, 0x00, 0x09, 0x10}, 256, 0xABCD,
       "001fa0ff00000910"},
      {"longer than 89", 200, {0x00, 0x02, 0x00, 0x03, 0xDE, 0xAD, 0xBE, 0xEF, 0, 0, 0, 1}, 2, 3, "deadbeef00000001"},
  };
  for (const auto& c : cases) {
    auto d = announce_bytes("box", c.length);
    for (size_t i = 0; i < c.tail.size(); ++i) d[77 + i] = c.tail[i];
    const auto peer = parse_beacon_announce(d.data(), d.size());
    ASSERT_TRUE(peer) << c.what;
    EXPECT_EQ(peer->ext_a, c.ext_a) << c.what;
    EXPECT_EQ(peer->ext_b, c.ext_b) << c.what;
    EXPECT_EQ(peer->id_hex, c.id_hex) << c.what;
  }
}

// A datagram needs both the full 77 bytes and a known magic in little-endian order, so 'K' 'E' 'L'
// '!' as written is foreign. The classifier and both parsers must agree on each row.
TEST(BeaconDatagram, ShortOrForeignDatagramsAreNotParsed) {
  const auto announce = announce_bytes("box");
  const auto ping = bytes_of(encode_beacon_ping(1, "cli"));
  struct Case {
    const char* what;
    std::vector<uint8_t> bytes;
  } cases[] = {
      {"empty", {}},
      {"magic only", {0x21, 0x4C, 0x45, 0x4B}},
      {"76 bytes", std::vector<uint8_t>(announce.begin(), announce.begin() + 76)},
      {"magic in big-endian order", padded({'K', 'E', 'L', '!', 4})},
      {"another magic", padded({'K', 'E', 'R', 'C', 4})},
      {"zeros", std::vector<uint8_t>(77, 0)},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(classify_beacon_datagram(c.bytes.data(), c.bytes.size()), BeaconDatagramKind::kForeign) << c.what;
    EXPECT_FALSE(parse_beacon_announce(c.bytes.data(), c.bytes.size())) << c.what;
    EXPECT_FALSE(parse_beacon_ping(c.bytes.data(), c.bytes.size())) << c.what;
  }
  // Full-length datagrams of the other kind are refused too, so a caller may try a parser without
  // classifying first.
  EXPECT_FALSE(parse_beacon_announce(ping.data(), ping.size()));
  EXPECT_FALSE(parse_beacon_ping(announce.data(), announce.size()));
  EXPECT_FALSE(parse_beacon_announce(nullptr, 77));
  EXPECT_EQ(classify_beacon_datagram(announce.data(), announce.size()), BeaconDatagramKind::kAnnounce);
  EXPECT_EQ(classify_beacon_datagram(ping.data(), ping.size()), BeaconDatagramKind::kPing);
}

TEST(BeaconDatagram, ParserReadsOnlyTheGivenLength) {
  // A heap buffer of exactly 77 bytes: reading an extension past it would be caught by ASan.
  const auto d = announce_bytes("box");
  // A vector may own spare capacity past its size, where an overread would go unseen; this array
  // ends exactly at the last byte.
  std::unique_ptr<uint8_t[]> exact(new uint8_t[d.size()]);
  std::copy(d.begin(), d.end(), exact.get());
  const auto peer = parse_beacon_announce(exact.get(), d.size());
  ASSERT_TRUE(peer);
  EXPECT_EQ(peer->ext_a, 0);
}

// The encoders keep at most 63 bytes, which leaves byte 76 as a terminating zero, and stop at an
// embedded zero. That last row passes the length 5 explicitly, because a std::string made from the
// literal alone would already end at "ab".
TEST(BeaconDatagram, NamesAreCutToSixtyThreeBytesAndEndWithZero) {
  struct Case {
    const char* what;
    std::string name;
    std::string sent;
  } cases[] = {
      {"empty", "", ""},
      {"short", "kel-driver-cli", "kel-driver-cli"},
      {"63 bytes", std::string(63, 'a'), std::string(63, 'a')},
      {"64 bytes", std::string(63, 'a') + "b", std::string(63, 'a')},
      {"200 bytes", std::string(200, 'c'), std::string(63, 'c')},
      {"embedded zero", std::string("ab\0cd", 5), "ab"},
  };
  for (const auto& c : cases) {
    const auto d = encode_beacon_announce(2, 0, 0, 0, c.name);
    EXPECT_EQ(d[76], 0) << c.what;
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(d.data() + 13), c.sent.size()), c.sent) << c.what;
    // The rest of the field must be zero and not leftover memory, since all 77 bytes go on the
    // wire.
    for (size_t i = 13 + c.sent.size(); i < 77; ++i) ASSERT_EQ(d[i], 0) << c.what << " byte " << i;
    EXPECT_EQ(parse_beacon_announce(d.data(), d.size())->name, c.sent) << c.what;
    const auto p = encode_beacon_ping(0, c.name);
    EXPECT_EQ(parse_beacon_ping(p.data(), p.size())->name, c.sent) << c.what;
  }
}

// The parser accepts one byte more than the encoders write: a field with no zero in it ends at its
// 64-byte limit, not at the next zero in the datagram.
TEST(BeaconDatagram, ReceivedNameFieldWithoutZeroIsReadAsSixtyFourBytes) {
  auto d = announce_bytes("");
  for (size_t i = 13; i < 77; ++i) d[i] = 'n';
  d.resize(100, 'x');  // bytes after the field are not part of the name
  EXPECT_EQ(parse_beacon_announce(d.data(), d.size())->name, std::string(64, 'n'));
  // The two magics differ only in this first byte, 0x21 against 0x50. Byte 4 still holds the
  // announcement's 4, so parsing a ping does not depend on its type being 0 or 1.
  d[0] = 0x50;  // the same field in a ping
  EXPECT_EQ(parse_beacon_ping(d.data(), d.size())->name, std::string(64, 'n'));
}

// The name occupies bytes 13 and 14, so the 'z' lies inside the field but behind its end.
TEST(BeaconDatagram, NameStopsAtTheFirstZero) {
  auto d = announce_bytes("ab");
  d[16] = 'z';  // after the terminating zero at 15
  EXPECT_EQ(parse_beacon_announce(d.data(), d.size())->name, "ab");
}

// Only the type byte and the name field may change. The timestamp at 5 to 12 has to come back
// untouched for the sender to work out a round trip, and the tail from 77 on keeps its length and
// content.
TEST(BeaconDatagram, PingBecomesReplyInPlaceKeepingTimestampAndTail) {
  auto d = bytes_of(encode_beacon_ping(123456789, std::string(40, 'p')));
  d.resize(120);
  for (size_t i = 77; i < d.size(); ++i) d[i] = uint8_t(i);
  auto expected = d;
  expected[4] = 1;
  // The whole field is cleared first: "box" is shorter than the 40 bytes it replaces, whose rest
  // must not remain behind it.
  for (size_t i = 13; i < 77; ++i) expected[i] = 0;
  expected[13] = 'b';
  expected[14] = 'o';
  expected[15] = 'x';

  ASSERT_TRUE(turn_beacon_ping_into_reply(d.data(), d.size(), "box"));
  EXPECT_EQ(d, expected);
  const auto reply = parse_beacon_ping(d.data(), d.size());
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->type, kBeaconReplyType);
  EXPECT_EQ(reply->sent_us, 123456789);
  EXPECT_EQ(reply->name, "box");
}

// A refused datagram must be left as it was, since the conversion works in place. A ping cut to 76
// bytes is refused although its magic is right.
TEST(BeaconDatagram, OnlyPingDatagramsTurnIntoReplies) {
  auto announce = announce_bytes("box");
  const auto before = announce;
  EXPECT_FALSE(turn_beacon_ping_into_reply(announce.data(), announce.size(), "me"));
  EXPECT_EQ(announce, before);
  auto short_ping = bytes_of(encode_beacon_ping(1, "x"));
  short_ping.resize(76);
  EXPECT_FALSE(turn_beacon_ping_into_reply(short_ping.data(), short_ping.size(), "me"));
}

// memcmp looks at the bytes in memory, so the check means the same on little-endian and big-endian
// hosts. The first octet is the lowest address: 10 for 10.77.0.2.
TEST(BeaconDatagram, AddressesAreInNetworkByteOrder) {
  const uint8_t group[4] = {239, 255, 61, 63};
  EXPECT_EQ(std::memcmp(&kBeaconGroup, group, 4), 0);
  EXPECT_EQ(ipv4_text(kBeaconGroup), "239.255.61.63");
  EXPECT_EQ(ipv4_text(kBeaconLoopback), "127.0.0.1");
  EXPECT_EQ(ipv4_text(kBeaconBroadcast), "255.255.255.255");
  EXPECT_EQ(ipv4_first_octet(ipv4_from_octets(10, 77, 0, 2)), 10);
}

}  // namespace
}  // namespace kel
