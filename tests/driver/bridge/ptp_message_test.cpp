/*
 * Pins down the PTP message encoders and parsers byte by byte. An encoder fills a caller's buffer
 * and returns the length written, or 0 when it refuses, and the bytes are compared with a hex
 * string laid out field by field. The parsers get hand-written bytes or an encoder's own output,
 * patched where a case needs a value the encoder does not write. A Delay_Resp is built out of a
 * received request, so those tests encode a Delay_Req first and pass its bytes on.
 */
#include "driver/bridge/ptp_message.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <vector>

#include "tests/common/wire_test_bytes.h"

namespace kel {
namespace {

using test::from_hex;

// Eight different identity bytes make any slip in byte order visible. The second value is the
// domain, which lands in header byte 4: 0 here, 3 in the Delay_Req test.
constexpr PtpSender kSender{0x8011223344556677ull, 0};
constexpr int64_t kOrigin = 1'700'000'000'123'456'789;  // 0x6553F100 s, 0x075BCD15 ns

TEST(PtpMessage, SyncIsFortyFourBytesWithTheIdentityLittleEndianInTheHeader) {
  uint8_t out[64];
  // 44 is the 34-byte header plus a 10-byte time stamp, and the same number stands in the message
  // as 002C. The interval -3 becomes FD, its two's complement byte.
  ASSERT_EQ(encode_ptp_sync(kSender, 0x0102, -3, kOrigin, out, sizeof out), 44u);
  EXPECT_EQ(std::vector<uint8_t>(out, out + 44), from_hex("00 02 002C 00 00 0000 0000000000000000 00000000"
                                                          "7766554433221180 0001 0102 00 FD"
                                                          "000065 53F100 075BCD15"));
}

TEST(PtpMessage, FollowUpCarriesTheSyncSequenceAndPreciseOrigin) {
  uint8_t out[64];
  ASSERT_EQ(encode_ptp_follow_up(kSender, 0x0102, -3, kOrigin, out, sizeof out), 44u);
  EXPECT_EQ(std::vector<uint8_t>(out, out + 44), from_hex("08 02 002C 00 00 0000 0000000000000000 00000000"
                                                          "7766554433221180 0001 0102 02 FD"
                                                          "00006553F100 075BCD15"));
}

TEST(PtpMessage, DelayReqHasControlOneAndIntervalZero) {
  uint8_t out[64];
  // The time splits into 1 s and 1 ns, so the six seconds bytes and the four nanosecond bytes each
  // end in 01. This encoder takes no interval, and the last header byte stays 0.
  ASSERT_EQ(encode_ptp_delay_req(PtpSender{0x0102030405060708ull, 3}, 0xFFFE, 1'000'000'001, out, sizeof out), 44u);
  EXPECT_EQ(std::vector<uint8_t>(out, out + 44), from_hex("01 02 002C 03 00 0000 0000000000000000 00000000"
                                                          "0807060504030201 0001 FFFE 01 00"
                                                          "000000000001 00000001"));
}

TEST(PtpMessage, DelayRespCopiesTheRequestSequenceAndPortIdentity) {
  uint8_t request[44];
  ASSERT_EQ(encode_ptp_delay_req(PtpSender{0x0102030405060708ull, 0}, 0x0005, 0, request, sizeof request), 44u);
  // Header bytes 20 to 29 hold the port identity, so this is the low byte of the port. The encoder
  // wrote 1 there; a 7 in the response proves that the bytes were copied, not rebuilt from the
  // identity.
  request[29] = 7;  // another port number, copied as it stands
  uint8_t out[64];
  ASSERT_EQ(encode_ptp_delay_resp(kSender, request, sizeof request, kOrigin, out, sizeof out), 54u);
  EXPECT_EQ(std::vector<uint8_t>(out, out + 54), from_hex("09 02 0036 00 00 0000 0000000000000000 00000000"
                                                          "7766554433221180 0001 0005 03 00"
                                                          "00006553F100 075BCD15"
                                                          "0807060504030201 0007"));
  // 33 bytes are one short of a header, so the request's identity and sequence cannot be relied on
  // and nothing is encoded.
  EXPECT_EQ(encode_ptp_delay_resp(kSender, request, 33, kOrigin, out, sizeof out), 0u);
}

TEST(PtpMessage, AnnounceOffersTheSenderWithItsIdentityBigEndian) {
  uint8_t out[64];
  ASSERT_EQ(encode_ptp_announce(kSender, 0x0A0B, 1, 255, 128, out, sizeof out), 64u);
  // The identity appears twice in opposite byte orders: reversed in the header, most significant
  // byte first in the body. One shared writer for both places would break one of them.
  EXPECT_EQ(std::vector<uint8_t>(out, out + 64), from_hex("0B 02 0040 00 00 0000 0000000000000000 00000000"
                                                          "7766554433221180 0001 0A0B 05 01"
                                                          "00000000000000000000 0000 00"
                                                          "FF F8 FE FFFF 80 8011223344556677 0000 A0"));
}

TEST(PtpMessage, EncodersRefuseShortBuffers) {
  uint8_t out[64];
  // Each size is one byte below what the message needs. The last call has room enough but no
  // buffer, and is refused the same way.
  EXPECT_EQ(encode_ptp_sync(kSender, 0, 0, 0, out, 43), 0u);
  EXPECT_EQ(encode_ptp_follow_up(kSender, 0, 0, 0, out, 43), 0u);
  EXPECT_EQ(encode_ptp_delay_req(kSender, 0, 0, out, 43), 0u);
  EXPECT_EQ(encode_ptp_announce(kSender, 0, 0, 0, 0, out, 63), 0u);
  EXPECT_EQ(encode_ptp_sync(kSender, 0, 0, 0, nullptr, 64), 0u);
}

TEST(PtpMessage, NegativeTimeIsWrittenAsZero) {
  uint8_t out[64];
  ASSERT_EQ(encode_ptp_sync(kSender, 0, 0, -5, out, sizeof out), 44u);
  // Bytes 34 to 43 are the time stamp. Splitting -5 directly would leave -5 ns, which an unsigned
  // 32-bit field would show as 4294967291.
  EXPECT_EQ(std::vector<uint8_t>(out + 34, out + 44), std::vector<uint8_t>(10, 0));
}

TEST(PtpMessage, HeaderReadsEveryFieldAndTheRawPortIdentity) {
  const auto bytes = from_hex("F8 12 002C 07 00 0000 0000000000000000 00000000"
                              "7766554433221180 0002 BEEF 02 FD"
                              "00006553F100 075BCD15");
  PtpHeader h;
  ASSERT_TRUE(parse_ptp_header(bytes.data(), bytes.size(), h));
  EXPECT_EQ(h.message_type, 8);  // the upper nibble (transportSpecific) is not part of the type
  // The version byte is 0x12, so its upper nibble has to be masked off as well.
  EXPECT_EQ(h.version, 2);
  EXPECT_EQ(h.message_length, 44);
  EXPECT_EQ(h.domain, 7);
  EXPECT_EQ(h.clock_identity, 0x8011223344556677ull);
  // The port identity keeps the wire order, while clock_identity above is the same eight bytes
  // decoded as a little-endian number.
  EXPECT_EQ(h.source_port, (PtpPortIdentity{0x77, 0x66, 0x55, 0x44, 0x33, 0x22, 0x11, 0x80, 0x00, 0x02}));
  EXPECT_EQ(h.sequence_id, 0xBEEF);
  EXPECT_EQ(h.control, 2);
  EXPECT_EQ(h.log_interval, -3);
  int64_t ns = 0;
  ASSERT_TRUE(parse_ptp_timestamp(bytes.data(), bytes.size(), ns));
  EXPECT_EQ(ns, kOrigin);
}

TEST(PtpMessage, PortIdentityIsTheLittleEndianIdentityAndPortOne) {
  EXPECT_EQ(ptp_port_identity(0x0102030405060708ull),
            (PtpPortIdentity{0x08, 0x07, 0x06, 0x05, 0x04, 0x03, 0x02, 0x01, 0x00, 0x01}));
}

TEST(PtpMessage, AnnounceDataSetRoundTrips) {
  uint8_t out[64];
  ASSERT_EQ(encode_ptp_announce(kSender, 1, 1, 7, 9, out, sizeof out), 64u);
  // The encoder writes 0 here, so two different bytes are patched in to show that the field is
  // read big-endian.
  out[61] = 0x01;  // stepsRemoved 0x0102
  out[62] = 0x02;
  PtpDataset d;
  ASSERT_TRUE(parse_ptp_announce(out, sizeof out, d));
  EXPECT_EQ(d, (PtpDataset{0x8011223344556677ull, 7, 248, 0xFE, 0xFFFF, 9, 0x0102}));
}

TEST(PtpMessage, DelayRespBodyGivesTheReceiveTimeAndRequester) {
  uint8_t request[44];
  ASSERT_EQ(encode_ptp_delay_req(PtpSender{42, 0}, 9, 0, request, sizeof request), 44u);
  uint8_t out[64];
  ASSERT_EQ(encode_ptp_delay_resp(kSender, request, sizeof request, kOrigin, out, sizeof out), 54u);
  PtpDelayResponse r;
  ASSERT_TRUE(parse_ptp_delay_resp(out, 54, r));
  EXPECT_EQ(r.receive_ns, kOrigin);
  // The request carries port 1, so its identity in the response equals what ptp_port_identity
  // builds for 42. A requester can recognise its own answer by this comparison.
  EXPECT_EQ(r.requesting_port, ptp_port_identity(42));
}

// Malformed or short input is refused, never read past its end.
struct MalformedCase {
  const char* what;
  size_t keep;        // bytes of the message given
  size_t patch_at;    // byte to overwrite (0: none)
  uint8_t patch_value;
};

TEST(PtpMessage, ShortOrMalformedMessagesAreRefused) {
  uint8_t announce[64];
  ASSERT_EQ(encode_ptp_announce(kSender, 1, 1, 7, 9, announce, sizeof announce), 64u);
  uint8_t resp[64];
  uint8_t request[44];
  encode_ptp_delay_req(kSender, 1, 0, request, sizeof request);
  ASSERT_EQ(encode_ptp_delay_resp(kSender, request, sizeof request, kOrigin, resp, sizeof resp), 54u);

  PtpHeader h;
  EXPECT_FALSE(parse_ptp_header(announce, 33, h));
  // The header parser needs only its own 34 bytes, even though the length field announces 64.
  EXPECT_TRUE(parse_ptp_header(announce, 34, h));
  EXPECT_FALSE(parse_ptp_header(nullptr, 64, h));

  PtpDataset d;
  EXPECT_FALSE(parse_ptp_announce(announce, 63, d));
  PtpDelayResponse r;
  EXPECT_FALSE(parse_ptp_delay_resp(resp, 53, r));

  const MalformedCase timestamp_cases[] = {
      {"short body", 43, 0, 0},
      {"nanoseconds of 10^9 or more", 44, 40, 0x3B},  // 0x3BFF0000 > 0x3B9ACA00
      {"seconds past the signed range", 44, 34, 0x01},
  };
  for (const auto& c : timestamp_cases) {
    uint8_t sync[44];
    ASSERT_EQ(encode_ptp_sync(kSender, 0, 0, 0, sync, sizeof sync), 44u);
    if (c.patch_at != 0) {
      sync[c.patch_at] = c.patch_value;
      // 0x3B alone would give 0x3B000000 = 989,855,744 ns, still a valid value. The second byte
      // lifts it to 1,006,567,424.
      if (c.patch_at == 40) sync[41] = 0xFF;
    }
    int64_t ns = 0;
    EXPECT_FALSE(parse_ptp_timestamp(sync, c.keep, ns)) << c.what;
  }
  // The largest representable time stamp still reads.
  uint8_t sync[44];
  encode_ptp_sync(kSender, 0, 0, 0, sync, sizeof sync);
  // One second is held back to leave room for the nanoseconds: 9,223,372,035 s plus 999,999,999 ns
  // fits in int64_t, while 9,223,372,036 s plus the same would overflow.
  const uint64_t max_seconds = uint64_t(std::numeric_limits<int64_t>::max() - 1'000'000'000) / 1'000'000'000;
  for (int i = 0; i < 6; ++i) sync[34 + i] = uint8_t(max_seconds >> (8 * (5 - i)));
  for (int i = 0; i < 4; ++i) sync[40 + i] = uint8_t(999'999'999u >> (8 * (3 - i)));
  int64_t ns = 0;
  EXPECT_TRUE(parse_ptp_timestamp(sync, 44, ns));
  EXPECT_EQ(ns, int64_t(max_seconds) * 1'000'000'000 + 999'999'999);
}

}  // namespace
}  // namespace kel
