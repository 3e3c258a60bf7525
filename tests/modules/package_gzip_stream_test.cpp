/*
 * Checks a reader that inflates a gzip package on the fly and hands plain input through unchanged.
 * The work runs through read_all, which drains the stream, collects data and error, and confirms
 * that the end state is stable. Inputs come from gzip_member, whose options add optional header
 * fields or spoil single values. A read of 0 bytes means either the end or a failure, so callers
 * must ask the stream which of the two it was.
 */
#include "modules/package_gzip_stream.h"

#include <gtest/gtest.h>

#include <string>

#include "tests/modules/support/gzip_writer.h"
#include "tests/modules/support/memory_reader.h"

namespace kel::modules {
namespace {

using kel::test::gzip_member;
using kel::test::GzipOptions;
using kel::test::memory_reader;

struct Outcome {
  std::string data;
  std::string error;
};

// Reads ask bytes at a time until 0 comes back; cap is the stream's limit on inflated output, and
// chunk goes to the source reader. Whatever was delivered before a failure is kept in data.
Outcome read_all(const std::string& input, uint64_t cap = 1 << 30, uint64_t ask = 4096, uint64_t chunk = 1 << 20) {
  const PackageReader source = memory_reader(input, chunk);
  PackageGzipStream stream(source, cap);
  Outcome out;
  std::string buffer(ask, '\0');
  for (;;) {
    const uint64_t n = stream.read(reinterpret_cast<uint8_t*>(buffer.data()), ask);
    if (n == 0) break;
    out.data.append(buffer.data(), n);
  }
  out.error = stream.error();
  // A failure always carries a text and a clean end never does. The further read must again give 0
  // and leave the first error in place.
  EXPECT_EQ(stream.failed(), !out.error.empty());
  uint8_t byte = 0;
  EXPECT_EQ(stream.read(&byte, 1), 0u);
  EXPECT_EQ(stream.error(), out.error);
  return out;
}

// Fixed seed, so runs are repeatable. The arithmetic wraps at 32 bits, and the top byte is taken
// because the low bits of such a generator repeat quickly. The first byte is 0xd3, so the data is
// not mistaken for gzip, and it hardly compresses.
std::string pattern(size_t n) {
  std::string s(n, '\0');
  uint32_t x = 12345;
  for (char& c : s) {
    x = x * 1103515245 + 12345;
    c = char(x >> 24);
  }
  return s;
}

TEST(PackageGzipStreamTest, PlainInputPassesThroughUnchanged) {
  EXPECT_EQ(read_all("").data, "");
  EXPECT_EQ(read_all("").error, "");
  EXPECT_EQ(read_all("x").data, "x");
  const std::string plain = pattern(200000);
  for (uint64_t chunk : {uint64_t(1), uint64_t(7), uint64_t(65536), uint64_t(1 << 20)}) {
    // 200000 bytes pass although the cap is 1000: the cap limits inflated output, not plain input.
    const Outcome o = read_all(plain, 1000, 70001, chunk == 1 ? 1 << 20 : chunk);
    EXPECT_EQ(o.data, plain);
    EXPECT_EQ(o.error, "");
  }
  // A lone 0x1f is only half of the gzip magic, so it counts as plain data. With 0x8b after it the
  // input would be gzip with a truncated header.
  EXPECT_EQ(read_all(std::string("\x1f", 1), 10, 1, 1).data, std::string("\x1f", 1));
}

TEST(PackageGzipStreamTest, InflatesMembersWithEveryHeaderField) {
  const std::string data = pattern(150000);
  GzipOptions o;
  o.has_name = true;
  // The longest name accepted; 4096 characters are refused in the test of broken members.
  o.name = std::string(4095, 'n');
  o.has_comment = true;
  o.comment = "c";
  o.has_extra = true;
  o.extra = "xyz";
  o.has_hcrc = true;
  // Bit 0 only marks the content as probably text. It adds no header field, so it must be accepted
  // and ignored.
  o.extra_flags = 0x01;
  for (uint64_t chunk : {uint64_t(3), uint64_t(1 << 20)}) {
    const Outcome out = read_all(gzip_member(data, o), 1 << 30, 65536, chunk);
    EXPECT_EQ(out.error, "");
    EXPECT_EQ(out.data, data);
  }
}

TEST(PackageGzipStreamTest, BrokenMembersFailWithTheirFirstError) {
  const std::string data = pattern(5000);
  // Random-looking data keeps the compressed stream long, so cutting this in half lands inside the
  // deflate data and not in the header or trailer.
  const std::string good = gzip_member(data);
  struct Case {
    const char* what;
    std::string input;
    std::string error;
  };
  GzipOptions hcrc;
  hcrc.has_name = true;
  hcrc.name = "pkg.tar";
  hcrc.has_hcrc = true;
  hcrc.wrong_hcrc = true;
  GzipOptions long_name;
  long_name.has_name = true;
  long_name.name = std::string(4096, 'n');
  GzipOptions long_comment;
  long_comment.has_comment = true;
  long_comment.comment = std::string(16384, 'c');
  GzipOptions flg20;
  flg20.extra_flags = 0x20;
  GzipOptions cm9;
  cm9.method = 9;
  GzipOptions bad_crc;
  bad_crc.wrong_crc32 = true;
  GzipOptions bad_isize;
  bad_isize.wrong_isize = true;
  GzipOptions comment;
  comment.has_comment = true;
  comment.comment = "hello";
  GzipOptions extra;
  extra.has_extra = true;
  extra.extra = "abcdef";
  GzipOptions with_hcrc;
  with_hcrc.has_hcrc = true;
  // The fixed gzip header takes 10 bytes. Cutting at 13 leaves three characters of the comment
  // without the terminating zero.
  const std::string comment_member = gzip_member(data, comment);
  // Cut at 11, one of the two length bytes is left; cut at 14, the length is complete but only two
  // of the six payload bytes follow.
  const std::string extra_member = gzip_member(data, extra);
  const std::string hcrc_member = gzip_member(data, with_hcrc);
  // Flag 0x20 is reserved and method 8 is the only one gzip defines, so both are refused as
  // unsupported. A second member is refused like any trailing byte. The trailer has 8 bytes, of
  // which the cut leaves 5. The garbage case gives its length of 14 because the header contains
  // zero bytes, and its first data byte 0xff announces the invalid block type 3.
  const Case cases[] = {
      {"wrong CRC16", gzip_member(data, hcrc), "ошибка CRC заголовка gzip"},
      {"FNAME of 4096", gzip_member(data, long_name), "слишком длинное поле FNAME в заголовке gzip"},
      {"FCOMMENT of 16384", gzip_member(data, long_comment), "слишком длинное поле FCOMMENT в заголовке gzip"},
      {"cut in FCOMMENT", comment_member.substr(0, 13), "обрезанное поле FCOMMENT в заголовке gzip"},
      {"cut in XLEN", extra_member.substr(0, 11), "обрезанный FEXTRA заголовка gzip"},
      {"cut in FEXTRA", extra_member.substr(0, 14), "обрезанный FEXTRA gzip"},
      {"cut in FHCRC", hcrc_member.substr(0, 11), "обрезанный FHCRC заголовка gzip"},
      {"FLG 0x20", gzip_member(data, flg20), "неподдерживаемый формат gzip"},
      {"CM 9", gzip_member(data, cm9), "неподдерживаемый формат gzip"},
      {"magic only", "\x1f\x8b", "обрезанный заголовок gzip"},
      {"trailing byte", good + "x", "после потока gzip лежат лишние данные"},
      {"second member", good + good, "после потока gzip лежат лишние данные"},
      {"bad CRC32", gzip_member(data, bad_crc), "повреждена контрольная сумма gzip (CRC32 mismatch)"},
      {"bad ISIZE", gzip_member(data, bad_isize), "повреждён размер gzip (ISIZE mismatch)"},
      {"cut in trailer", good.substr(0, good.size() - 3), "обрезанный хвост gzip (CRC32/ISIZE)"},
      {"cut in deflate data", good.substr(0, good.size() / 2), "обрезанный сжатый поток gzip"},
      {"garbage deflate", std::string("\x1f\x8b\x08\0\0\0\0\0\0\x03\xff\xff\xff\xff", 14) + std::string(64, '\xff'),
       "повреждённый сжатый поток gzip"},
  };
  for (const Case& c : cases) EXPECT_EQ(read_all(c.input, 1 << 30, 1000).error, c.error) << c.what;
}

// 1000 bytes under a cap of 1000 are fine and 1001 fail. The last call asks for 5000 at once, so
// the limit must also hold when a single read could take everything.
TEST(PackageGzipStreamTest, OutputCapAllowsExactlyTheCap) {
  EXPECT_EQ(read_all(gzip_member(pattern(1000)), 1000, 300).error, "");
  EXPECT_EQ(read_all(gzip_member(pattern(1000)), 1000, 300).data.size(), 1000u);
  EXPECT_EQ(read_all(gzip_member(pattern(1001)), 1000, 300).error,
            "распакованный gzip-пакет превышает допустимый размер");
  EXPECT_EQ(read_all(gzip_member(pattern(1001)), 1000, 5000).error,
            "распакованный gzip-пакет превышает допустимый размер");
}

// A member without content gives 0 on the first read, which must count as a normal end and not as
// truncated input.
TEST(PackageGzipStreamTest, EmptyMemberInflatesToNothing) {
  const Outcome o = read_all(gzip_member(""));
  EXPECT_EQ(o.error, "");
  EXPECT_EQ(o.data, "");
}

}  // namespace
}  // namespace kel::modules
