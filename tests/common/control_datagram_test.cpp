/*
 * Pins down the 16-byte control record in both directions, as bytes written from records and as
 * records parsed from bytes. The layout is a four-byte magic, a 16-bit type, a 16-bit argument and
 * a 64-bit value, each little-endian, and the value can be read as a low and a high half.
 * Hand-written byte tables fix the format itself, while the round trips show that writing and
 * parsing agree with each other.
 */
#include "common/wire/control_datagram.h"

#include <gtest/gtest.h>

#include <string_view>
#include <vector>

#include "tests/common/wire_test_bytes.h"

namespace kel::driver {
namespace {

// The vector is sized first because write_control is given only a pointer and fills the fixed
// record length behind it.
std::vector<uint8_t> bytes_of(const ControlDatagram& r) {
  std::vector<uint8_t> out(kControlDatagramSize);
  write_control(r, out.data());
  return out;
}

// The expected bytes are spelled out so that a change of byte order or field position cannot go
// unnoticed. In the claim, 6134 is 0x17F6 and appears as F6 17 in the low half, while the first
// argument, 0xA1B2C3D4, fills the high half.
TEST(ControlDatagram, RecordsAreWrittenByteForByte) {
  struct Case {
    const char* name;
    ControlDatagram record;
    std::vector<uint8_t> expected;
  } cases[] = {
      {"claim", make_claim(0xA1B2C3D4u, 6134),
       {'K', 'E', 'R', 'C', 8, 0, 0, 0, 0xF6, 0x17, 0, 0, 0xD4, 0xC3, 0xB2, 0xA1}},
      {"release", make_release(0xA1B2C3D4u, 6135),
       {'K', 'E', 'R', 'C', 9, 0, 0, 0, 0xF7, 0x17, 0, 0, 0xD4, 0xC3, 0xB2, 0xA1}},
      {"rate request", make_rate_request(96000),
       {'K', 'E', 'R', 'C', 7, 0, 0, 0, 0x00, 0x77, 0x01, 0, 0, 0, 0, 0}},
      {"echo request", make_echo_request(0x01020304u),
       {'K', 'E', 'R', 'C', 13, 0, 0, 0, 4, 3, 2, 1, 0, 0, 0, 0}},
      {"echo reply", make_echo_reply(5), {'K', 'E', 'R', 'C', 14, 0, 0, 0, 5, 0, 0, 0, 0, 0, 0, 0}},
      {"routing window", make_control(ControlType::RoutingWindow, 0x0000002000000010ull, 0x1234),
       {'K', 'E', 'R', 'C', 4, 0, 0x34, 0x12, 0x10, 0, 0, 0, 0x20, 0, 0, 0}},
      {"reset playout", make_control(ControlType::ResetPlayout, 0),
       {'K', 'E', 'R', 'C', 16, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}},
  };
  for (const auto& c : cases) EXPECT_EQ(bytes_of(c.record), c.expected) << c.name;
  // Read as a little-endian number, the letters K, E, R, C are 4B 45 52 43, hence 0x4352454B.
  EXPECT_EQ(kControlMagic, 0x4352454Bu);
}

// Uses no writer at all, so parsing is tested on its own: 80 BB 00 00 is 0xBB80 or 48000, and 00
// 01 00 00 is 256.
TEST(ControlDatagram, HandBuiltRecordParsesWithItsHalves) {
  const uint8_t bytes[] = {'K', 'E', 'R', 'C', 12, 0, 0, 0, 0x80, 0xBB, 0, 0, 0x00, 0x01, 0, 0};
  ControlDatagram r{};
  ASSERT_EQ(parse_control(bytes, sizeof bytes, &r), ControlParseStatus::Ok);
  EXPECT_TRUE(r.is(ControlType::RateAndBuffer));
  EXPECT_EQ(r.arg, 0);
  EXPECT_EQ(r.low(), 48000u);
  EXPECT_EQ(r.high(), 256u);
  EXPECT_TRUE(is_control_datagram(bytes, sizeof bytes));
}

TEST(ControlDatagram, RoundTripsEveryType) {
  for (uint16_t t : {1, 2, 3, 4, 7, 8, 9, 10, 12, 13, 14, 15, 16}) {
    // Every byte of the value is different, so a dropped or swapped byte would show, and an
    // argument of three times the type cannot be confused with the type.
    const ControlDatagram r = make_control(ControlType(t), 0xFEDCBA9876543210ull, uint16_t(t * 3));
    const auto b = bytes_of(r);
    ControlDatagram back{};
    ASSERT_EQ(parse_control(b.data(), b.size(), &back), ControlParseStatus::Ok);
    EXPECT_EQ(back.type, t);
    EXPECT_EQ(back.arg, t * 3);
    EXPECT_EQ(back.value, 0xFEDCBA9876543210ull);
  }
}

TEST(ControlDatagram, RejectsOtherLengthsAndMagics) {
  std::vector<uint8_t> good = bytes_of(make_echo_reply(1));
  ControlDatagram r{};
  // A null pointer with the right length is reported as a wrong length, not as a foreign datagram.
  EXPECT_EQ(parse_control(nullptr, 16, &r), ControlParseStatus::WrongLength);
  EXPECT_EQ(parse_control(good.data(), 15, &r), ControlParseStatus::WrongLength);
  // One byte too many is refused just like one too few. The length must match exactly, even when
  // the first 16 bytes are a valid record.
  std::vector<uint8_t> longer = good;
  longer.push_back(0);
  EXPECT_EQ(parse_control(longer.data(), longer.size(), &r), ControlParseStatus::WrongLength);
  EXPECT_FALSE(is_control_datagram(longer.data(), longer.size()));
  std::vector<uint8_t> other = good;
  // Changing one letter of the magic keeps the length valid, so this reaches the other refusal,
  // NotControl.
  other[3] = 'N';  // KERN is a channel-name datagram
  EXPECT_EQ(parse_control(other.data(), other.size(), &r), ControlParseStatus::NotControl);
  EXPECT_FALSE(is_control_datagram(other.data(), other.size()));
}

// Starts from fixed hex text and goes both ways: the parsed fields must match the table, and a
// record rebuilt from them must give the same bytes again. A matching mistake in writer and parser
// would pass a round trip but fail here.
TEST(ControlDatagram, GoldenRecordOfEveryTypeParsesBackAndIsRewritten) {
  struct Case {
    std::string_view hex;
    ControlType type;
    uint16_t arg;
    uint32_t low, high;
  } cases[] = {
      {"4b455243 0100 0000 28000000 05000000", ControlType::RxDepth, 0, 40, 5},
      {"4b455243 0200 0000 07000000 efbeadde", ControlType::Verifier, 0, 7, 0xDEADBEEF},
      {"4b455243 0300 0000 0c000000 78563412", ControlType::TestSignal, 0, 12, 0x12345678},
      {"4b455243 0400 3412 10000000 20000000", ControlType::RoutingWindow, 0x1234, 16, 32},
      {"4b455243 0700 0000 00770100 00000000", ControlType::RateRequest, 0, 96000, 0},
      {"4b455243 0800 0000 f6170000 d4c3b2a1", ControlType::Claim, 0, 6134, 0xA1B2C3D4},
      {"4b455243 0900 0000 f6170000 d4c3b2a1", ControlType::Release, 0, 6134, 0xA1B2C3D4},
      {"4b455243 0a00 0000 00010000 00000000", ControlType::BufferFrames, 0, 256, 0},
      {"4b455243 0c00 0000 80bb0000 40000000", ControlType::RateAndBuffer, 0, 48000, 64},
      {"4b455243 0d00 0000 04030201 00000000", ControlType::EchoRequest, 0, 0x01020304, 0},
      {"4b455243 0e00 0000 05000000 00000000", ControlType::EchoReply, 0, 5, 0},
      {"4b455243 0f00 0000 01000000 00000000", ControlType::LatencyMode, 0, 1, 0},
      {"4b455243 1000 0000 00000000 00000000", ControlType::ResetPlayout, 0, 0, 0},
  };
  for (const auto& c : cases) {
    const std::vector<uint8_t> bytes = kel::test::from_hex(c.hex);
    ControlDatagram r{};
    ASSERT_EQ(parse_control(bytes.data(), bytes.size(), &r), ControlParseStatus::Ok) << c.hex;
    EXPECT_EQ(r.magic, kControlMagic) << c.hex;
    EXPECT_TRUE(r.is(c.type)) << c.hex;
    EXPECT_EQ(r.arg, c.arg) << c.hex;
    EXPECT_EQ(r.low(), c.low) << c.hex;
    EXPECT_EQ(r.high(), c.high) << c.hex;
    // The high half is widened to 64 bits before the shift, since shifting a 32-bit value by 32 is
    // undefined.
    EXPECT_EQ(r.value, uint64_t{c.high} << 32 | c.low) << c.hex;
    EXPECT_EQ(bytes_of(make_control(c.type, r.value, c.arg)), bytes) << c.hex;
  }
}

}  // namespace
}  // namespace kel::driver
