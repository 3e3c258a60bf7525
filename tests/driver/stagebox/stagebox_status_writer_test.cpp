/*
 * Checks the status record a stagebox sends, from a filled content struct to the finished bytes
 * and back. One shared content is compared with a hand-built image, then parsed into geometry and
 * owner, so the byte layout and the reader are tested apart. The remaining tests cover input that
 * does not fit or is not set: long texts, too many rates and an unset node uid. Offsets are
 * written as plain numbers here, so a shifted field in the record fails the test.
 */
#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <string>
#include <vector>

#include "common/wire/stagebox_status.h"
#include "driver/stagebox/stagebox_owner.h"
#include "tests/common/wire_test_bytes.h"

namespace kel::driver {
namespace {

using kel::test::get_le;
using kel::test::put_le;
using kel::test::put_text;

constexpr StageboxRateEntry kTwoRates[] = {{48000, 18, 14}, {96000, 8, 8}};

// Goes through node_status_bytes, so comparisons see the bytes as they are laid out for sending.
std::vector<uint8_t> bytes_of(const NodeStatusDatagram& r) {
  const auto a = node_status_bytes(r);
  return std::vector<uint8_t>(a.begin(), a.end());
}

StageboxStatusContent full_content() {
  StageboxStatusContent c;
  c.node_name = "box-a";
  c.build = "kel-box-emu";
  c.node_uid = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
  c.uid_source = 1;
  c.data_port = 7000;
  c.model = "UltraLiteMk3";
  c.playout_byte = 5;
  c.inputs = 18;
  c.outputs = 14;
  // The table is handed over with its length apart and lives at namespace scope, so it outlasts
  // the content that is returned.
  c.rates = kTwoRates;
  c.rate_count = 2;
  c.owner_address = 0x01004D0A;  // 10.77.0.1 in network byte order
  c.owner_port = 6134;
  c.owner_state = 2;
  c.owner_uid = 0xCAFEF00D;
  c.low_latency = true;
  c.card_name = "MOTU UltraLite-mk3";
  return c;
}

TEST(StageboxStatusWriter, FullStatusIsWrittenByteForByte) {
  // The image starts as zeros, so the comparison also proves that the bytes no line below sets are
  // left at zero.
  std::vector<uint8_t> want(1016, 0);
  put_le(want, 0, 0x4B454C5F, 4);
  put_le(want, 4, 20, 4);
  put_text(want, 12, "box-a");
  put_le(want, 316, 18, 4);
  put_le(want, 320, 18, 4);
  want[325] = 1;
  put_le(want, 326, 1500, 2);
  put_le(want, 332, 7000, 2);
  put_text(want, 374, "kel-box-emu");
  for (int i = 0; i < 16; ++i) want[398 + i] = uint8_t(i + 1);
  want[414] = 1;
  want[415] = 2;
  put_le(want, 416, 0xFFFF, 2);
  want[469] = 1;
  put_text(want, 512, "UltraLiteMk3");
  want[528] = 5;
  want[529] = 1;
  put_le(want, 530, 18, 2);
  put_le(want, 532, 14, 2);
  want[544] = 0x0A;  // 48000 (bit 1) and 96000 (bit 3)
  want[545] = 2;
  // Rate entries take 8 bytes each, four for the rate and two each for inputs and outputs, so the
  // second one starts at 558.
  put_le(want, 550, 48000, 4);
  put_le(want, 554, 18, 2);
  put_le(want, 556, 14, 2);
  put_le(want, 558, 96000, 4);
  put_le(want, 562, 8, 2);
  put_le(want, 564, 8, 2);
  want[602] = 10;
  want[603] = 77;
  want[604] = 0;
  want[605] = 1;
  put_le(want, 606, 6134, 2);
  want[608] = 2;
  put_le(want, 610, 0xCAFEF00D, 4);
  want[698] = 1;
  put_text(want, 712, "MOTU UltraLite-mk3");

  EXPECT_EQ(bytes_of(build_stagebox_status(full_content())), want);
}

TEST(StageboxStatusWriter, WrittenStatusReadsBackWithEveryGroupValid) {
  const std::vector<uint8_t> b = bytes_of(build_stagebox_status(full_content()));
  const StageboxStatus s = parse_stagebox_status(b.data(), b.size());
  ASSERT_TRUE(s.valid());
  for (size_t g = 0; g < kStatusGroupCount; ++g) EXPECT_EQ(s.flags[g], 1) << "group " << g;
  EXPECT_EQ(uint16_t(s.record.receive_port), 7000);
  EXPECT_EQ(stagebox_latency_mode(s), 2);

  StageboxGeometry g;
  ASSERT_TRUE(extract_stagebox_geometry(s, &g));
  EXPECT_EQ(g.inputs, 18);
  EXPECT_EQ(g.outputs, 14);
  EXPECT_EQ(g.rate_mask, 0x0A);
  // The per-rate arrays use the same index as the mask bits: 1 for 48000 and 3 for 96000.
  EXPECT_EQ(g.per_rate_inputs[1], 18);
  EXPECT_EQ(g.per_rate_outputs[1], 14);
  EXPECT_EQ(g.per_rate_inputs[3], 8);
  EXPECT_EQ(g.per_rate_outputs[3], 8);
  EXPECT_STREQ(g.model, "UltraLiteMk3");
  EXPECT_STREQ(g.card_name, "MOTU UltraLite-mk3");

  StageboxOwner owner;
  ASSERT_TRUE(stagebox_owner_from_status(s, &owner));
  const LocalClaimant self{0x01004D0A, 6134, 0xCAFEF00D};
  EXPECT_EQ(decide_ownership(owner, self, false).state, ReturnState::Owner);
  // Only the port differs, 6135 against 6134. That is enough to be denied although address and uid
  // match the owner.
  const LocalClaimant other{0x01004D0A, 6135, 0xCAFEF00D};
  EXPECT_EQ(decide_ownership(owner, other, false).state, ReturnState::Denied);
}

TEST(StageboxStatusWriter, LongTextsAreCutAndOnlySixRateEntriesAreWritten) {
  const StageboxRateEntry eight[] = {{44100, 1, 1}, {48000, 2, 2}, {88200, 3, 3},  {96000, 4, 4},
                                     {176400, 5, 5}, {32000, 6, 6}, {192000, 7, 7}, {48000, 8, 8}};
  StageboxStatusContent c;
  c.model = "ABCDEFGHIJKLMNOPQRSTUVWXYZ";
  c.card_name = std::string_view("0123456789012345678901234567890123456789012345678901234567890123");
  c.node_name = "a-node-name-that-is-longer-than-thirty-one-bytes";
  c.rates = eight;
  c.rate_count = 8;
  const std::vector<uint8_t> b = bytes_of(build_stagebox_status(c));

  // Each text keeps room for its terminating zero: 15 characters of the model, 47 of the card name
  // and 31 of the node name. For the card name the zero falls at 712 + 47 = 759.
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(&b[512])), "ABCDEFGHIJKLMNO");
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(&b[712])),
            "01234567890123456789012345678901234567890123456");
  EXPECT_EQ(b[759], 0);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(&b[12])), "a-node-name-that-is-longer-than");
  EXPECT_EQ(b[545], 6);
  // 32000 is no table rate: its entry is written but sets no mask bit; 192000 is not written.
  EXPECT_EQ(b[544], 0x1F);
  EXPECT_EQ(get_le(&b[550 + 5 * 8], 4), 32000u);
  // Six entries end at 550 + 6 x 8 = 598. A seventh would run through these four bytes and into
  // the owner address at 602.
  for (size_t i = 598; i < 602; ++i) EXPECT_EQ(b[i], 0) << i;
}

TEST(StageboxStatusWriter, UnsetNodeUidLeavesItsBytesZero) {
  StageboxStatusContent c;
  // A uid of all 0xFF bytes counts as not set. The source given with it is then dropped as well,
  // so bytes 398 to 415 stay zero while the rest of the record is still written.
  c.node_uid.fill(0xFF);
  c.uid_source = 3;
  const std::vector<uint8_t> b = bytes_of(build_stagebox_status(c));
  EXPECT_EQ(get_le(&b[4], 4), 20u);
  for (size_t i = 398; i < 416; ++i) EXPECT_EQ(b[i], 0) << i;
}

}  // namespace
}  // namespace kel::driver
