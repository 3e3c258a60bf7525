/*
 * Feeds hand-made bytes and JSON bodies to the parsers behind the burst and loopback probes, with
 * no socket in play. The tests are tables: a row holds the input and the expected reading, and its
 * name or body is printed on a mismatch. The binary tables build on one 24-byte head, so a row
 * varies the magic, the word at byte 8, the two 16-bit fields or the tail. The JSON tables pin
 * down what a missing, mistyped or out-of-range field turns into.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "panel/diagnostics/network_burst_probe.h"
#include "panel/diagnostics/prbs_loopback_probe.h"

namespace kel::driver::selftest {
namespace {

// A datagram of the magic, a little-endian 32-bit word at byte 8, two 16-bit words at bytes 12
// and 14, zeros to byte 24 and tail after.
std::vector<uint8_t> datagram(const char* magic, uint32_t word, uint16_t a = 0, uint16_t b = 0,
                              std::vector<uint8_t> tail = {}) {
  std::vector<uint8_t> d(24, 0);
  // Copies 8 bytes and no terminator, so magic must have at least 8 readable bytes.
  std::memcpy(d.data(), magic, 8);
  // Shifting keeps the word little-endian on any host: 0x01020304 is stored as 04 03 02 01.
  for (int i = 0; i < 4; ++i) d[8 + i] = uint8_t(word >> (8 * i));
  d[12] = uint8_t(a), d[13] = uint8_t(a >> 8), d[14] = uint8_t(b), d[15] = uint8_t(b >> 8);
  d.insert(d.end(), tail.begin(), tail.end());
  return d;
}

// Works on its own copy, so the caller's bytes stay whole. The input must not be empty, as
// pop_back on an empty vector is undefined.
std::vector<uint8_t> without_last_byte(std::vector<uint8_t> bytes) {
  bytes.pop_back();
  return bytes;
}

TEST(ProbeReplies, BurstDatagrams) {
  const std::vector<uint8_t> payload = burst_probe_payload(40);  // 16 bytes after the head
  std::vector<uint8_t> damaged(payload);
  damaged[3] ^= 1;
  std::vector<uint8_t> longer_than_payload(payload);
  longer_than_payload.push_back(0xff);
  struct Row {
    const char* name;
    std::vector<uint8_t> bytes;
    std::optional<uint32_t> sequence;
    // Looked at only when sequence has a value, because the loop moves on after a rejected
    // datagram.
    bool matches;
  };
  // The payload is compared over the length both sides have: 5 of the 16 bytes still match, and a
  // 17th byte is ignored, but one flipped bit within the 16 is a mismatch. The sequence is read
  // even then.
  const Row rows[] = {
      {"head alone", datagram("KELPROBE", 7), 7, true},
      {"whole payload", datagram("KELPROBE", 0x01020304, 0, 0, payload), 0x01020304, true},
      {"payload cut short", datagram("KELPROBE", 9, 0, 0, {payload.begin(), payload.begin() + 5}), 9, true},
      {"extra bytes past the payload", datagram("KELPROBE", 9, 0, 0, longer_than_payload), 9, true},
      {"damaged payload", datagram("KELPROBE", 2, 0, 0, damaged), 2, false},
      {"other magic", datagram("KELPROBF", 1), std::nullopt, true},
      {"23 bytes", without_last_byte(datagram("KELPROBE", 1)), std::nullopt, true},
  };
  for (const Row& row : rows) {
    const std::optional<BurstDatagram> got = read_burst_datagram(row.bytes.data(), row.bytes.size(), payload);
    // Must be an ASSERT: if the reader accepted a row that expects rejection, the code below would
    // dereference an empty optional.
    ASSERT_EQ(got.has_value(), row.sequence.has_value()) << row.name;
    if (!got) continue;
    EXPECT_EQ(got->sequence, *row.sequence) << row.name;
    EXPECT_EQ(got->payload_matches, row.matches) << row.name;
  }
}

TEST(ProbeReplies, BurstReplySentCount) {
  // A zero, missing, negative or non-numeric count falls back to the packets asked for. A count
  // too large for 32 bits is held at UINT32_MAX, even though only 10 packets were asked for.
  const struct {
    const char* body;
    uint32_t packets;
    uint32_t sent;
  } rows[] = {
      {R"({"sent":500})", 1000, 500},
      {R"({"sent":0})", 1000, 1000},
      {R"({})", 1000, 1000},
      {"not json", 1000, 1000},
      {R"({"sent":"500"})", 1000, 1000},
      {R"({"sent":-3})", 1000, 1000},
      {R"({"sent":99999999999})", 10, UINT32_MAX},
      {"", 0, 0},
  };
  for (const auto& row : rows) EXPECT_EQ(burst_reply_sent(row.body, row.packets), row.sent) << row.body;
}

TEST(ProbeReplies, ReadyDatagrams) {
  // Accepted ports run from 1 to 65535. The short row has the right magic and port 5000 (0x1388,
  // low byte first) but ends after 12 bytes, so only its length can reject it.
  const struct {
    const char* name;
    std::vector<uint8_t> bytes;
    std::optional<uint16_t> port;
  } rows[] = {
      {"port 5000", datagram("KELPBSRD", 5000), 5000},
      {"port 65535", datagram("KELPBSRD", 65535), 65535},
      {"port 0", datagram("KELPBSRD", 0), std::nullopt},
      {"port 65536", datagram("KELPBSRD", 65536), std::nullopt},
      {"stream magic", datagram("KELPBS01", 5000), std::nullopt},
      {"short", {'K', 'E', 'L', 'P', 'B', 'S', 'R', 'D', 0x88, 0x13, 0, 0}, std::nullopt},
  };
  for (const auto& row : rows) EXPECT_EQ(read_prbs_ready(row.bytes.data(), row.bytes.size()), row.port) << row.name;
}

TEST(ProbeReplies, StreamBackDatagrams) {
  // 2 frames * 2 channels * 4 bytes per sample = 16 bytes.
  const std::vector<uint8_t> two_frames_of_two(16, 0);
  const struct {
    const char* name;
    std::vector<uint8_t> bytes;
    // 0 means rejected, so a head that announces no frames reads the same as a malformed datagram.
    uint16_t frames;
  } rows[] = {
      {"two frames of two channels", datagram("KELPBS01", 0, 2, 2, two_frames_of_two), 2},
      {"one sample short", datagram("KELPBS01", 0, 2, 2, {two_frames_of_two.begin(), two_frames_of_two.end() - 1}), 0},
      {"no frames", datagram("KELPBS01", 0, 0, 2), 0},
      {"three channels", datagram("KELPBS01", 0, 1, 3, std::vector<uint8_t>(12, 0)), 0},
      {"ready magic", datagram("KELPBSRD", 0, 2, 2, two_frames_of_two), 0},
      {"huge count", datagram("KELPBS01", 0, 0xffff, 2, two_frames_of_two), 0},
  };
  // The three-channel row carries the 1 * 3 * 4 = 12 bytes its head claims, so the channel count
  // alone rejects it. The huge count claims 65535 * 2 * 4 = 524280 bytes and has 16.
  for (const auto& row : rows)
    EXPECT_EQ(read_prbs_stream_frames(row.bytes.data(), row.bytes.size(), 2), row.frames) << row.name;
}

TEST(ProbeReplies, LoopbackBoxReply) {
  // The box's ok does not stand alone: errors, a slip or a missing lock overrule it. total_slip
  // wins over slip when both are there, and the fields are filled in even where the verdict is
  // false.
  const struct {
    const char* body;
    bool ok;
    bool locked;
    uint64_t errors;
    int64_t slip;
  } rows[] = {
      {R"({"ok":true,"locked":true,"compared":96000,"errors":0,"total_slip":0})", true, true, 0, 0},
      {R"({"ok":true,"locked":true,"errors":0,"slip":2})", false, true, 0, 2},
      {R"({"ok":true,"locked":true,"total_slip":-1,"slip":0})", false, true, 0, -1},
      {R"({"ok":true,"locked":true,"errors":3})", false, true, 3, 0},
      {R"({"ok":true,"locked":false})", false, false, 0, 0},
      {R"({"ok":false,"locked":true})", false, true, 0, 0},
      {R"(["ok",true])", false, false, 0, 0},
      {"", false, false, 0, 0},
  };
  for (const auto& row : rows) {
    // A new result for each row, so a field the body leaves out shows its default and not the
    // previous row's value.
    PrbsLoopbackResult result;
    EXPECT_EQ(read_prbs_box_reply(row.body, result), row.ok) << row.body;
    EXPECT_EQ(result.locked, row.locked) << row.body;
    EXPECT_EQ(result.errors, row.errors) << row.body;
    EXPECT_EQ(result.box_slip, row.slip) << row.body;
  }
}

}  // namespace
}  // namespace kel::driver::selftest
