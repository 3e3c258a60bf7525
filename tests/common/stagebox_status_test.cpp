/*
 * Checks how a box status datagram of any version becomes a full 1016-byte record plus a flag per
 * group of fields. A group is valid only when both the version and the length reach its minimum;
 * otherwise its fields read as defaults. The geometry and the latency mode are then derived from
 * the parsed status and depend on those flags. Two independent fixtures feed the tests:
 * box_status, which fills unset bytes with a marker, and golden_box_status, which adds only the
 * fields its version knows.
 */
#include "common/wire/stagebox_status.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "tests/common/wire_test_bytes.h"

namespace kel::driver {
namespace {

using kel::test::get_le;
using kel::test::hex_fixture;
using kel::test::HexRun;
using kel::test::put_hex;
using kel::test::put_le;
using kel::test::put_text;

// A box status of the given version with every byte a box may fill set to a marker, built by hand
// from the wire layout.
std::vector<uint8_t> box_status(uint32_t version, size_t length = 1016) {
  // The marker differs from the defaults, so a field that reads as its default cannot have been
  // copied from the datagram.
  std::vector<uint8_t> b(1016, 0xAB);
  put_text(b, 0, "_LEK");
  put_le(b, 4, version, 4);
  put_le(b, 332, 7000, 2);                // data port
  put_le(b, 338, 0x1111111111111111, 8);  // verifier: samples compared
  put_text(b, 374, "box-build");
  // The text takes bytes 374 to 382; without this zero the markers after it would run into the
  // string.
  b[383] = 0;
  put_le(b, 416, 0x1234, 2);
  b[469] = 0x77;
  put_text(b, 512, "MODEL-0123456789");  // 16 bytes, no NUL
  b[528] = 5;                              // playout byte
  b[529] = 0x66;
  put_le(b, 530, 18, 2);
  put_le(b, 532, 14, 2);
  // Bits 1 and 3, the same numbers as the per-rate slots of the two rates.
  b[544] = 0x0A;  // 48000 and 96000
  b[545] = 2;
  // Rate entries are 8 bytes apart: a 4-byte rate, then 2-byte input and output counts. The second
  // one therefore starts at 558.
  put_le(b, 550, 48000, 4);
  put_le(b, 554, 18, 2);
  put_le(b, 556, 14, 2);
  put_le(b, 558, 96000, 4);
  put_le(b, 562, 10, 2);
  put_le(b, 564, 8, 2);
  // The owner block starts here: four address bytes, the port at 606, the state at 608 and the uid
  // at 610.
  b[602] = 10;
  b[603] = 77;
  b[604] = 0;
  b[605] = 1;
  put_le(b, 606, 6134, 2);
  b[608] = 2;
  put_le(b, 610, 0xCAFEF00Du, 4);
  b[698] = 1;  // low latency
  // Fills 712 to 759 with no NUL, so the reader has to end the text itself.
  put_text(b, 712, std::string(48, 'C').c_str());
  // Cutting comes last, so a short status loses its tail while its version still claims the later
  // groups.
  b.resize(length);
  return b;
}

StageboxStatus parse(const std::vector<uint8_t>& b) { return parse_stagebox_status(b.data(), b.size()); }

TEST(StageboxStatus, ShortOrForeignDatagramIsNotValid) {
  const auto b = box_status(20);
  EXPECT_FALSE(parse_stagebox_status(nullptr, 1016).valid());
  // One byte short: the data port occupies 332 and 333, so 334 bytes is the smallest status
  // accepted.
  EXPECT_FALSE(parse_stagebox_status(b.data(), 333).valid());
  const StageboxStatus s = parse_stagebox_status(b.data(), 333);
  for (uint8_t f : s.flags) EXPECT_EQ(f, 0);
  EXPECT_EQ(s.record.receive_port, 6131);  // defaults untouched
  auto foreign = b;
  foreign[0] = '2';
  EXPECT_FALSE(parse(foreign).valid());
}

TEST(StageboxStatus, DefaultsAreTheBoxDefaults) {
  std::vector<uint8_t> expected(1016, 0);
  put_text(expected, 0, "_LEK");
  put_le(expected, 4, 14, 4);
  expected[325] = 1;
  put_le(expected, 326, 1500, 2);
  put_le(expected, 332, 6131, 2);
  put_le(expected, 416, 0xFFFF, 2);
  expected[469] = 1;
  expected[529] = 1;
  const NodeStatusDatagram d = stagebox_status_defaults();
  const auto* p = reinterpret_cast<const uint8_t*>(&d);
  // Comparing raw bytes also pins the struct layout: a field that moved or padding that appeared
  // would shift the image away from the wire offsets.
  EXPECT_EQ(std::vector<uint8_t>(p, p + 1016), expected);
}

TEST(StageboxStatus, Version7Of334BytesHasOnlyTheDataPortAndFirstGroups) {
  const StageboxStatus s = parse(box_status(7, 334));
  ASSERT_TRUE(s.valid());
  EXPECT_EQ(s.record.receive_port, 7000);
  EXPECT_TRUE(s.group_valid(StatusGroup::Version5));
  // Version 7 is new enough for Verifier and Build, but both need 400 bytes. Version5 has no
  // length of its own and stays valid.
  EXPECT_FALSE(s.group_valid(StatusGroup::Verifier));
  EXPECT_FALSE(s.group_valid(StatusGroup::Build));
  EXPECT_EQ(s.record.verifier_compared, 0u);
  EXPECT_EQ(s.record.field_416, 0xFFFF);
}

// Groups in flag order with the version and length that make them valid.
struct GroupRule {
  StatusGroup group;
  uint32_t version;
  // Zero means that any status long enough to be accepted will do.
  size_t min_length;
};
constexpr GroupRule kGroups[] = {
    {StatusGroup::Verifier, 3, 400}, {StatusGroup::Version5, 5, 0}, {StatusGroup::Build, 7, 400},
    {StatusGroup::NodeUid, 8, 416},  {StatusGroup::V9, 9, 424},     {StatusGroup::V10, 10, 448},
    {StatusGroup::V11, 11, 480},     {StatusGroup::V12, 12, 544},   {StatusGroup::V13, 13, 608},
    {StatusGroup::V14, 14, 624},     {StatusGroup::V15, 15, 640},   {StatusGroup::V16, 16, 672},
    {StatusGroup::V17, 17, 704},     {StatusGroup::V18, 18, 712},   {StatusGroup::V19, 19, 760},
    {StatusGroup::V20, 20, 1016},
};

TEST(StageboxStatus, EachVersionValidatesItsGroups) {
  // Version 21 is newer than every row of the table and must still validate all the groups, so a
  // newer box stays readable.
  for (uint32_t version = 3; version <= 21; ++version) {
    const StageboxStatus s = parse(box_status(version));
    ASSERT_TRUE(s.valid()) << version;
    for (const GroupRule& g : kGroups) {
      EXPECT_EQ(s.group_valid(g.group), version >= g.version)
          << "version " << version << " group " << int(g.group);
    }
  }
  EXPECT_FALSE(parse(box_status(2)).group_valid(StatusGroup::Verifier));
}

TEST(StageboxStatus, EachGroupNeedsItsLength) {
  for (const GroupRule& g : kGroups) {
    // Besides having no boundary to test, a zero here would wrap around in the subtraction below
    // to a huge length.
    if (g.min_length == 0) continue;
    // Version 20 satisfies every version rule, which leaves the length to decide: V9, for example,
    // is invalid at 423 bytes and valid at 424.
    const StageboxStatus below = parse(box_status(20, g.min_length - 1));
    const StageboxStatus at = parse(box_status(20, g.min_length));
    EXPECT_FALSE(below.group_valid(g.group)) << int(g.group);
    EXPECT_TRUE(at.group_valid(g.group)) << int(g.group);
  }
  EXPECT_TRUE(parse(box_status(20, 334)).group_valid(StatusGroup::Version5));
}

TEST(StageboxStatus, InvalidGroupsGetTheirDefaultsBack) {
  // Version 8 at full length: every byte of the later groups holds a marker but reads as default.
  const StageboxStatus s = parse(box_status(8));
  ASSERT_TRUE(s.valid());
  EXPECT_EQ(s.record.field_416, 0xFFFF);
  EXPECT_EQ(s.record.byte_469, 1);
  EXPECT_EQ(s.record.byte_529, 1);
  EXPECT_EQ(s.record.model[0], 0);
  EXPECT_EQ(s.record.playout_byte, 0);
  EXPECT_EQ(s.record.input_channels, 0);
  EXPECT_EQ(s.record.rate_entry_count, 0);
  EXPECT_EQ(s.record.owner_state, 0);
  EXPECT_EQ(s.record.latency_mode, 0);
  EXPECT_EQ(s.record.card_name[0], 0);
  const auto* p = reinterpret_cast<const uint8_t*>(&s.record);
  // Version 8 owns the bytes up to 415. From 416 on everything must be zero except the skipped
  // offsets, whose defaults are not zero and are checked by name above.
  for (size_t i = 416; i < 1016; ++i) {
    if (i == 416 || i == 417 || i == 469 || i == 529) continue;
    EXPECT_EQ(p[i], 0) << i;
  }
  // Version 6: the build text's first byte is cleared, the uid bytes zeroed.
  const StageboxStatus v6 = parse(box_status(6));
  // Only the first byte is checked, which is enough to make the text read as empty.
  EXPECT_EQ(v6.record.build[0], 0);
  EXPECT_EQ(v6.record.node_uid[0], 0);
  EXPECT_EQ(v6.record.uid_source, 0);
  EXPECT_EQ(v6.record.verifier_compared, 0x1111111111111111u);
  // Version 2: the verifier block is zeroed.
  EXPECT_EQ(parse(box_status(2)).record.verifier_compared, 0u);
}

TEST(StageboxStatus, ValidGroupsKeepTheBoxBytes) {
  const StageboxStatus s = parse(box_status(20));
  EXPECT_EQ(s.record.field_416, 0x1234);
  EXPECT_EQ(s.record.byte_469, 0x77);
  EXPECT_EQ(s.record.byte_529, 0x66);
  EXPECT_EQ(s.record.playout_byte, 5);
  EXPECT_EQ(s.record.owner_uid, 0xCAFEF00Du);
  EXPECT_STREQ(s.record.build, "box-build");
}

TEST(StageboxStatus, CardNameAndLastByteAreTerminatedWhenValid) {
  const StageboxStatus v19 = parse(box_status(19));
  const auto* p19 = reinterpret_cast<const uint8_t*>(&v19.record);
  EXPECT_EQ(p19[759], 0);
  // The terminator replaces the 48th letter, at 759, so 47 remain.
  EXPECT_EQ(std::string(v19.record.card_name), std::string(47, 'C'));
  EXPECT_EQ(p19[1015], 0);  // version 19: the version 20 block holds its default (0)
  const StageboxStatus v20 = parse(box_status(20));
  const auto* p20 = reinterpret_cast<const uint8_t*>(&v20.record);
  // The byte before still holds the marker: termination changes the last byte and no more.
  EXPECT_EQ(p20[1014], 0xAB);
  EXPECT_EQ(p20[1015], 0);
}

TEST(StageboxStatus, OversizeDatagramReadsTheFirst1016Bytes) {
  auto b = box_status(20);
  b.resize(4000, 0xCD);
  const StageboxStatus s = parse(b);
  ASSERT_TRUE(s.valid());
  EXPECT_TRUE(s.group_valid(StatusGroup::V20));
  EXPECT_EQ(s.record.receive_port, 7000);
}

TEST(StageboxStatus, LatencyModeFollowsTheVersion18Group) {
  // The fixture sets byte 698 to 1 whatever the version, so the 0 for version 17 comes from the
  // group being invalid. With the group valid, 1 gives mode 2 and other values, such as 0 and 7,
  // give mode 1.
  EXPECT_EQ(stagebox_latency_mode(parse(box_status(17))), 0);
  EXPECT_EQ(stagebox_latency_mode(parse(box_status(18))), 2);
  auto reserve = box_status(18);
  reserve[698] = 0;
  EXPECT_EQ(stagebox_latency_mode(parse(reserve)), 1);
  reserve[698] = 7;
  EXPECT_EQ(stagebox_latency_mode(parse(reserve)), 1);
}

TEST(StageboxStatus, GeometryComesFromTheVersion12And13Groups) {
  // 700 bytes would be enough for V14 as well, which needs 624, so it is the version that keeps
  // that group invalid.
  const auto b = box_status(13, 700);
  const StageboxStatus s = parse(b);
  StageboxGeometry g;
  ASSERT_TRUE(extract_stagebox_geometry(s, &g));
  EXPECT_EQ(g.inputs, 18);
  EXPECT_EQ(g.outputs, 14);
  EXPECT_EQ(g.rate_mask, 0x0A);
  EXPECT_EQ(g.rate, 0u);
  EXPECT_STREQ(g.model, "MODEL-012345678");  // 15 bytes and a NUL
  EXPECT_EQ(g.card_name[0], 0);              // version 19 group not valid
  EXPECT_EQ(g.per_rate_inputs[1], 18);
  EXPECT_EQ(g.per_rate_outputs[1], 14);
  EXPECT_EQ(g.per_rate_inputs[3], 10);
  EXPECT_EQ(g.per_rate_outputs[3], 8);
  // The status has no entry for 44100, so its slot stays at zero.
  EXPECT_EQ(g.per_rate_inputs[0], 0);
  EXPECT_FALSE(s.group_valid(StatusGroup::V14));  // the owner block is left alone

  const StageboxStatus v20 = parse(box_status(20));
  // g is reused: a successful extraction must overwrite the empty card name left by the first one.
  ASSERT_TRUE(extract_stagebox_geometry(v20, &g));
  EXPECT_EQ(std::string(g.card_name), std::string(47, 'C'));
}

TEST(StageboxStatus, ModelAndCardTextsAreCleanedBeforeTheyAreStored) {
  auto b = box_status(20);
  // Clears the fixture's 16-byte model first, or its remaining letters would follow the shorter
  // text.
  std::fill(b.begin() + 512, b.begin() + 528, 0);
  put_text(b, 512, "UL\x1B[2J\rmk3\xFF");
  std::fill(b.begin() + 712, b.begin() + 760, 0);
  put_text(b, 712, "Card\r\n\xC0\xAF" "X");
  // A card name of 47 bytes that ends inside a three-byte character.
  auto cut = box_status(20);
  const std::string long_card = std::string(45, 'D') + "\xE2\x82\xAC";
  std::fill(cut.begin() + 712, cut.begin() + 760, 0);
  put_text(cut, 712, long_card.c_str());

  StageboxGeometry g;
  ASSERT_TRUE(extract_stagebox_geometry(parse(b), &g));
  // Control characters are dropped but the printable rest of the escape sequence stays. The
  // invalid byte 0xFF becomes U+FFFD, three bytes in UTF-8.
  EXPECT_STREQ(g.model, "UL[2Jmk3\xEF\xBF\xBD");
  // The two invalid bytes are replaced one by one, which gives two U+FFFD characters.
  EXPECT_STREQ(g.card_name, "Card\xEF\xBF\xBD\xEF\xBF\xBDX");
  ASSERT_TRUE(extract_stagebox_geometry(parse(cut), &g));
  // 45 letters and a three-byte character fill all 48 bytes, and the forced terminator removes the
  // last of them. The two bytes left of the character are dropped, not replaced.
  EXPECT_EQ(std::string(g.card_name), std::string(45, 'D'));
}

TEST(StageboxStatus, NoGeometryWithoutItsGroupsOrChannels) {
  StageboxGeometry g;
  // A value no fixture produces: if it is still there after both refusals, a failed extraction has
  // not touched the caller's count.
  g.inputs = 99;
  EXPECT_FALSE(extract_stagebox_geometry(parse(box_status(11)), &g));
  auto silent = box_status(13);
  put_le(silent, 530, 0, 2);
  put_le(silent, 532, 0, 2);
  EXPECT_FALSE(extract_stagebox_geometry(parse(silent), &g));
  EXPECT_EQ(g.inputs, 99);
  auto outputs_only = box_status(12, 544);
  // Inputs are zero but outputs stay at 14: one direction with channels is enough for a geometry.
  put_le(outputs_only, 530, 0, 2);
  EXPECT_TRUE(extract_stagebox_geometry(parse(outputs_only), &g));
  EXPECT_EQ(g.outputs, 14);
  EXPECT_EQ(g.per_rate_inputs[1], 0);  // version 13 group not valid: no rate entries
}

TEST(StageboxStatus, RateEntriesReadAtMostSixAndTheLaterWins) {
  auto b = box_status(13);
  // Claims more entries than the six that are read, so the count from the wire must be capped.
  b[545] = 9;
  // 48000 appears at positions 0 and 2 to show which one wins, and 12345 has no slot and must be
  // passed over.
  const uint32_t rates[6] = {48000, 44100, 48000, 12345, 192000, 176400};
  for (size_t k = 0; k < 6; ++k) {
    put_le(b, 550 + 8 * k, rates[k], 4);
    // The counts carry the entry number, so a result of 102 can be traced to entry 2.
    put_le(b, 554 + 8 * k, 100 + k, 2);
    put_le(b, 556 + 8 * k, 200 + k, 2);
  }
  // Its counts would fall at 602, inside the owner block, so reading on would turn address bytes
  // into channel counts.
  put_le(b, 550 + 8 * 6, 96000, 4);  // where a seventh entry would start: never read
  StageboxGeometry g;
  ASSERT_TRUE(extract_stagebox_geometry(parse(b), &g));
  EXPECT_EQ(g.per_rate_inputs[0], 101);   // 44100
  EXPECT_EQ(g.per_rate_inputs[1], 102);   // 48000: the later entry wins
  EXPECT_EQ(g.per_rate_outputs[1], 202);
  EXPECT_EQ(g.per_rate_inputs[3], 0);     // 96000 only in the ignored seventh entry
  EXPECT_EQ(g.per_rate_inputs[4], 105);   // 176400
  EXPECT_EQ(g.per_rate_inputs[5], 104);   // 192000
}

TEST(StageboxStatus, GeometryCountsForARate) {
  StageboxGeometry g;
  g.inputs = 18;
  g.outputs = 14;
  g.per_rate_inputs[3] = 10;
  g.per_rate_outputs[3] = 8;
  EXPECT_EQ(g.counts_for_rate(96000).inputs, 10);
  EXPECT_EQ(g.counts_for_rate(96000).outputs, 8);
  // Rates without a slot, such as 0 and 12345, fall back to the general counts.
  EXPECT_EQ(g.counts_for_rate(0).inputs, 18);
  EXPECT_EQ(g.counts_for_rate(12345).outputs, 14);
  EXPECT_EQ(StageboxGeometry::rate_index(176400), 4);
  EXPECT_EQ(StageboxGeometry::rate_index(8000), -1);
  StageboxGeometry other = g;
  EXPECT_TRUE(other == g);
  // A difference in this one byte must be noticed, so equality has to cover the card name up to
  // byte 47.
  other.card_name[47] = 'x';
  EXPECT_FALSE(other == g);
}

// Golden box status fields written out in hex, each tagged with the version that introduces it
// (0: the common fields every status carries).
struct TaggedRun {
  uint32_t version;
  HexRun run;
};
// Numbers are written low byte first: 581b at 332 is 0x1B58, or 7000. The last byte of the card
// name and of the record are deliberately not zero, so that forcing them to 0 shows.
constexpr TaggedRun kGoldenRuns[] = {
    {0, {12, "626f78"}},  // node name "box"
    {0, {316, "12000000 0e000000 00 01 dc05 0000 0000 581b"}},  // counts, fixed bytes, data port 7000
    {0, {370, "efbe"}},
    {3, {334, "01 01 0200 1111111111111111 2222222222222222 03000000 feffffff 9cffffffffffffff"}},
    {7, {374, "626f782d6275696c642d3132"}},  // box-build-12
    {8, {398, "00112233445566778899aabbccddeeff 01 02"}},
    {9, {416, "3412 a1a2a3a4a5a6"}},
    {10, {424, "b1b2b3b4"}},
    {11, {448, "c1c2"}},
    {11, {469, "07"}},
    {12, {480, "d1d2d3d4"}},
    {12, {512, "4d4f54552d38707265"}},  // MOTU-8pre
    {12, {528, "05 09 1200 0e00"}},     // playout byte, byte 529, 18 in, 14 out
    {13, {544, "0a 02"}},               // 48000 and 96000, two entries
    {13, {550, "80bb0000 1200 0e00 00770100 0a00 0800"}},
    {14, {602, "0a4d0001 f617 02 00 0df0feca"}},  // 10.77.0.1:6134, state 2, uid 0xCAFEF00D
    {15, {618, "e1e2e3e4"}},
    {16, {634, "e5e6"}},
    {17, {666, "e7e8"}},
    {18, {698, "01"}},
    {19, {712, "55534220417564696f20496e74657266616365"}},  // USB Audio Interface
    {19, {759, "41"}},                                      // forced to 0 by the reader
    {20, {760, "f1f2f3f4"}},
    {20, {1015, "ff"}},                                     // forced to 0 by the reader
};

// A box of the given version: its magic and version, the fields of every group up to that
// version, cut to length.
std::vector<uint8_t> golden_box_status(uint32_t version, size_t length) {
  std::vector<uint8_t> b = hex_fixture(1016, {{0, "5f4c454b"}});
  put_le(b, 4, version, 4);
  // Runs of later versions are left out, so the datagram resembles what a box of that version can
  // fill in.
  for (const TaggedRun& t : kGoldenRuns)
    if (t.version <= version) put_hex(b, {t.run});
  b.resize(length);
  return b;
}

TEST(StageboxStatus, GoldenStatusOfEachVersionGroupReadsBackItsFields) {
  // The defaults once more, spelled in hex: version 14, 1500 at 326 and port 6131 at 332.
  const std::vector<uint8_t> defaults = hex_fixture(
      1016, {{0, "5f4c454b 0e000000"}, {325, "01 dc05"}, {332, "f317"}, {416, "ffff"}, {469, "01"}, {529, "01"}});
  // Each version that introduces a group, at a length that makes that group and all earlier ones
  // valid. Versions 4 and 6 add none and are absent.
  const struct {
    uint32_t version;
    size_t length;
  } rows[] = {{3, 400},  {5, 400},  {7, 400},  {8, 416},  {9, 424},  {10, 448}, {11, 480}, {12, 544},
              {13, 608}, {14, 624}, {15, 640}, {16, 672}, {17, 704}, {18, 712}, {19, 760}, {20, 1016}};
  for (const auto& row : rows) {
    const uint32_t v = row.version;
    const std::vector<uint8_t> bytes = golden_box_status(v, row.length);
    const StageboxStatus s = parse(bytes);
    ASSERT_TRUE(s.valid()) << v;
    for (const GroupRule& g : kGroups) EXPECT_EQ(s.group_valid(g.group), v >= g.version) << v << " " << int(g.group);

    // The whole record: the datagram over the defaults, with the two terminating bytes forced.
    std::vector<uint8_t> image = defaults;
    // Bytes past the row's length keep their defaults: version 9 ends at 424, so 469 and 529 must
    // still read 1.
    std::copy(bytes.begin(), bytes.end(), image.begin());
    if (row.length > 759) image[759] = 0;
    if (row.length > 1015) image[1015] = 0;
    const auto* p = reinterpret_cast<const uint8_t*>(&s.record);
    EXPECT_EQ(std::vector<uint8_t>(p, p + 1016), image) << v;

    // Field by field: the fixture's value from its version on, the default before.
    const NodeStatusDatagram& r = s.record;
    EXPECT_EQ(r.version, v);
    EXPECT_STREQ(r.node_name, "box") << v;
    EXPECT_EQ(r.channel_count, 18u) << v;
    EXPECT_EQ(r.receive_port, 7000) << v;
    EXPECT_EQ(r.server_tag, 0xBEEF) << v;
    EXPECT_EQ(r.verifier_channel, v >= 3 ? 2 : 0) << v;
    EXPECT_EQ(r.verifier_compared, v >= 3 ? 0x1111111111111111ull : 0) << v;
    EXPECT_EQ(r.verifier_mismatched, v >= 3 ? 0x2222222222222222ull : 0) << v;
    EXPECT_EQ(r.verifier_relocks, v >= 3 ? 3u : 0u) << v;
    // The fixture's 9cffffffffffffff is -100 as a signed 64-bit number, so this also checks that
    // the sign survives.
    EXPECT_EQ(r.verifier_total_realignment, v >= 3 ? -100 : 0) << v;
    EXPECT_STREQ(r.build, v >= 7 ? "box-build-12" : "") << v;
    EXPECT_EQ(r.node_uid[15], v >= 8 ? 0xFF : 0) << v;
    EXPECT_EQ(r.uid_source, v >= 8 ? 1 : 0) << v;
    EXPECT_EQ(r.uid_marker, v >= 8 ? 2 : 0) << v;
    EXPECT_EQ(r.field_416, v >= 9 ? 0x1234 : 0xFFFF) << v;
    EXPECT_EQ(r.byte_469, v >= 11 ? 7 : 1) << v;
    EXPECT_STREQ(r.model, v >= 12 ? "MOTU-8pre" : "") << v;
    EXPECT_EQ(r.playout_byte, v >= 12 ? 5 : 0) << v;
    EXPECT_EQ(r.byte_529, v >= 12 ? 9 : 1) << v;
    EXPECT_EQ(r.input_channels, v >= 12 ? 18 : 0) << v;
    EXPECT_EQ(r.output_channels, v >= 12 ? 14 : 0) << v;
    EXPECT_EQ(r.rate_mask, v >= 13 ? 0x0A : 0) << v;
    EXPECT_EQ(r.rate_entry_count, v >= 13 ? 2 : 0) << v;
    EXPECT_EQ(r.rate_entries[0].rate, v >= 13 ? 48000u : 0u) << v;
    EXPECT_EQ(r.rate_entries[1].rate, v >= 13 ? 96000u : 0u) << v;
    EXPECT_EQ(r.rate_entries[1].inputs, v >= 13 ? 10 : 0) << v;
    EXPECT_EQ(r.rate_entries[1].outputs, v >= 13 ? 8 : 0) << v;
    EXPECT_EQ(r.owner_address[0], v >= 14 ? 10 : 0) << v;
    EXPECT_EQ(r.owner_address[3], v >= 14 ? 1 : 0) << v;
    EXPECT_EQ(r.owner_port, v >= 14 ? 6134 : 0) << v;
    EXPECT_EQ(r.owner_state, v >= 14 ? 2 : 0) << v;
    EXPECT_EQ(r.owner_uid, v >= 14 ? 0xCAFEF00Du : 0u) << v;
    EXPECT_EQ(r.latency_mode, v >= 18 ? 1 : 0) << v;
    // The raw byte is 1, but the derived mode is 2, because 0 is kept for a status without the
    // version 18 group.
    EXPECT_EQ(stagebox_latency_mode(s), v >= 18 ? 2 : 0) << v;
    EXPECT_STREQ(r.card_name, v >= 19 ? "USB Audio Interface" : "") << v;

    StageboxGeometry g;
    // The channel counts arrive with version 12 and the rate entries with 13, so version 12 gives
    // a geometry whose per-rate slots are still zero.
    ASSERT_EQ(extract_stagebox_geometry(s, &g), v >= 12) << v;
    if (v >= 12) {
      EXPECT_EQ(g.inputs, 18) << v;
      EXPECT_EQ(g.outputs, 14) << v;
      EXPECT_EQ(g.per_rate_inputs[3], v >= 13 ? 10 : 0) << v;
      EXPECT_STREQ(g.card_name, v >= 19 ? "USB Audio Interface" : "") << v;
    }
  }
}

}  // namespace
}  // namespace kel::driver
