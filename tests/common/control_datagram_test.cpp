#include "common/wire/control_datagram.h"

#include <gtest/gtest.h>

#include <vector>

namespace kel::driver {
namespace {

std::vector<uint8_t> bytes_of(const ControlDatagram& r) {
  std::vector<uint8_t> out(kControlDatagramSize);
  write_control(r, out.data());
  return out;
}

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
  EXPECT_EQ(kControlMagic, 0x4352454Bu);
}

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
  EXPECT_EQ(parse_control(nullptr, 16, &r), ControlParseStatus::WrongLength);
  EXPECT_EQ(parse_control(good.data(), 15, &r), ControlParseStatus::WrongLength);
  std::vector<uint8_t> longer = good;
  longer.push_back(0);
  EXPECT_EQ(parse_control(longer.data(), longer.size(), &r), ControlParseStatus::WrongLength);
  EXPECT_FALSE(is_control_datagram(longer.data(), longer.size()));
  std::vector<uint8_t> other = good;
  other[3] = 'N';  // KERN is a channel-name datagram
  EXPECT_EQ(parse_control(other.data(), other.size(), &r), ControlParseStatus::NotControl);
  EXPECT_FALSE(is_control_datagram(other.data(), other.size()));
}

}  // namespace
}  // namespace kel::driver
