/*
 * Checks gzip decoding against members assembled by hand: a header, a raw deflate stream from zlib
 * and a trailer, so that each part can be varied or damaged separately. GzipReader is read in
 * chunks until it returns 0, which means either the end or a failure; its error field tells the
 * two apart. Plain images with a 55 AA boot signature go through the same reader. The
 * inflate_gzip_to_file tests add the output file: its progress calls, its permissions and its
 * absence after a failure.
 */
#include "panel/flash/gzip_reader.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <string>
#include <vector>

#include "tests/support/temp_dir.h"
#include "tests/support/tool_run.h"

namespace kel::driver::flash {
namespace {

// A plain disk image: a first sector ending in 55 AA, then varied bytes.
std::string gzip_test_image(size_t size) {
  // The size must be at least 512, since the signature is stored at offsets 510 and 511.
  std::string image(size, '\0');
  uint32_t x = 12345;
  for (size_t i = 512; i < size; ++i) {
    x = x * 1103515245u + 12345u;
    // One 4096-byte block in three is pseudo-random and the others repeat every 251 bytes, so the
    // stream holds both poorly and well compressible data.
    image[i] = (i / 4096) % 3 == 0 ? char(x >> 24) : char(i % 251);
  }
  image[510] = char(0x55);
  image[511] = char(0xAA);
  return image;
}

// The raw deflate stream of data and its gzip trailer.
void gzip_test_deflate(const std::string& data, std::string* body, std::string* trailer) {
  z_stream z{};
  // Negative window bits make zlib emit bare deflate data without a header or checksum of its own;
  // the caller supplies the gzip framing.
  deflateInit2(&z, 6, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY);
  // deflateBound gives the worst-case size, so the single Z_FINISH call below can complete the
  // stream.
  body->resize(deflateBound(&z, data.size()) + 64);
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  z.avail_in = uInt(data.size());
  z.next_out = reinterpret_cast<Bytef*>(body->data());
  z.avail_out = uInt(body->size());
  deflate(&z, Z_FINISH);
  body->resize(z.total_out);
  deflateEnd(&z);
  const uint32_t crc = uint32_t(crc32(0, reinterpret_cast<const Bytef*>(data.data()), uInt(data.size())));
  // The trailer stores the CRC and then the uncompressed length, both low byte first: 300000 is
  // 0x000493E0 and becomes E0 93 04 00.
  const uint32_t len = uint32_t(data.size());
  *trailer = std::string{char(crc), char(crc >> 8), char(crc >> 16), char(crc >> 24),
                         char(len), char(len >> 8), char(len >> 16), char(len >> 24)};
}

// A gzip member of data with the given flag byte and the optional fields those flags announce.
std::string gzip_test_member(const std::string& data, uint8_t flags) {
  std::string header = {char(0x1F), char(0x8B), 8, char(flags), 0, 0, 0, 0, 0, 3};
  // The length 6 covers the id AB, a two-byte length and the data xy. The literal is split because
  // A and B are hex digits and would otherwise join the \x00 escape. The explicit count 8 keeps
  // the embedded zeros. The optional fields must follow in this order: extra, name, comment,
  // header CRC.
  if (flags & 0x04) header += std::string("\x06\x00" "AB\x02\x00xy", 8);
  // 23 is the 22 characters plus the terminating zero that ends the field; the comment field below
  // counts its zero in the same way.
  if (flags & 0x08) header += std::string("kelvane-stagebox-1.img", 23);
  if (flags & 0x10) header += std::string("a comment", 10);
  if (flags & 0x02) {
    // The header CRC is the low 16 bits of the CRC-32 over the header bytes so far, so it has to
    // be computed after the other fields are in place.
    const uint32_t hcrc = uint32_t(crc32(0, reinterpret_cast<const Bytef*>(header.data()), uInt(header.size())));
    header += std::string{char(hcrc), char(hcrc >> 8)};
  }
  std::string body, trailer;
  gzip_test_deflate(data, &body, &trailer);
  return header + body + trailer;
}

struct GzipReadOutcome {
  std::string bytes;
  std::string error;
};

GzipReadOutcome gzip_test_read_all(const std::string& path, size_t chunk) {
  GzipReader reader(path);
  GzipReadOutcome out;
  std::vector<uint8_t> buf(chunk);
  for (;;) {
    const size_t n = reader.read(buf.data(), buf.size());
    if (n == 0) break;
    out.bytes.append(reinterpret_cast<const char*>(buf.data()), n);
  }
  // Read only after the loop, because a failed read also returns 0 and the bytes decoded before it
  // are kept.
  out.error = reader.error;
  return out;
}

const char kGzipTestChecksum[] = "контрольная сумма gzip не сошлась — образ повреждён, скачайте его заново";
const char kGzipTestNotGzip[] = "это не gzip (.img.gz)";

TEST(GzipReader, ValidFilesDecodeToWhatGzipDecodes) {
  test::TempDir dir;
  const std::string image = gzip_test_image(300000);
  // The flags are a bit mask: 0x18 is name 0x08 plus comment 0x10, and 0x1E adds extra 0x04 and
  // header CRC 0x02.
  const struct {
    const char* what;
    uint8_t flags;
  } cases[] = {{"no optional fields", 0}, {"FNAME and FCOMMENT", 0x18}, {"FEXTRA", 0x04}, {"FHCRC", 0x02},
               {"every field", 0x1E}};
  for (const auto& c : cases) {
    const std::string path = dir.file("image.img.gz"), reference = dir.file("reference.img");
    ASSERT_TRUE(test::write_file(path, gzip_test_member(image, c.flags)));
    // The system gzip decodes the file first, which proves the handmade member valid before the
    // reader is judged by it.
    ASSERT_EQ(test::run_tool({"gzip", "-dc"}, path, reference), 0) << c.what;
    ASSERT_EQ(test::read_file(reference), image) << c.what;
    // 1 MiB exceeds the whole image, while 4097 splits it unevenly: 73 full chunks make 299081
    // bytes and leave 919 for the last.
    for (const size_t chunk : {size_t(1) << 20, size_t(4097)}) {
      const GzipReadOutcome got = gzip_test_read_all(path, chunk);
      EXPECT_EQ(got.error, "") << c.what;
      EXPECT_TRUE(got.bytes == image) << c.what << " in chunks of " << chunk;
    }
  }
}

TEST(GzipReader, BrokenFilesFailWithTheirTexts) {
  test::TempDir dir;
  const std::string image = gzip_test_image(300000);
  const std::string good = gzip_test_member(image, 0);
  std::string bad_crc = good;
  // The trailer is the last 8 bytes, so this flips one bit in the lowest CRC byte and leaves the
  // deflate data intact.
  bad_crc[bad_crc.size() - 8] ^= 1;
  std::string no_signature = image;
  no_signature[511] = 0;
  const std::string cut_download = good.substr(0, good.size() / 2);
  // The short cases sit at format limits: 9 bytes are less than the 10-byte header, 10 are a
  // header alone, and 17 are one short of header plus 8-byte trailer. The FEXTRA case ends after
  // one of the two length bytes. Anything after the first member fails, even a valid second member
  // that the gzip tool would accept. In the garbage case the 0xFF bytes select the reserved
  // deflate block type.
  const struct {
    const char* what;
    std::string bytes;
    std::vector<std::string> errors;  // any of these
  } cases[] = {
      {"nine bytes", good.substr(0, 9), {kGzipTestNotGzip}},
      {"ten bytes", good.substr(0, 10), {"обрезанный gzip"}},
      {"seventeen bytes", good.substr(0, 17), {"обрезанный gzip"}},
      {"FEXTRA without its length", std::string("\x1f\x8b\x08\x04\0\0\0\0\0\x03\x06", 11), {"обрезанный заголовок gzip"}},
      {"cut download", cut_download, {"gzip оборвался до конца потока — файл недокачан?", "повреждённые данные gzip"}},
      {"second member", good + good, {kGzipTestChecksum}},
      {"trailing byte", good + std::string(1, '\0'), {kGzipTestChecksum}},
      {"bad CRC", bad_crc, {kGzipTestChecksum}},
      {"ZIP archive", std::string("PK\x03\x04", 4) + std::string(600, 'z'),
       {"это ZIP-архив (.zip) — сначала распакуйте его и выберите внутри файл kelvane-stagebox-<версия>.img.gz"}},
      {"plain file without 55 AA", no_signature, {kGzipTestNotGzip}},
      {"plain file under one sector", image.substr(0, 511), {kGzipTestNotGzip}},
      {"garbage deflate", std::string("\x1f\x8b\x08\0\0\0\0\0\0\x03\xff\xff\xff\xff\xff\xff\xff\xff\xff\xff", 20),
       {"повреждённые данные gzip"}},
  };
  for (const auto& c : cases) {
    const std::string path = dir.file("broken.img.gz");
    ASSERT_TRUE(test::write_file(path, c.bytes));
    const GzipReadOutcome got = gzip_test_read_all(path, 1 << 20);
    bool matched = false;
    for (const std::string& e : c.errors) matched |= got.error == e;
    EXPECT_TRUE(matched) << c.what << ": " << got.error;
  }
}

TEST(GzipReader, PlainImagePassesThroughWithItsSizeAsIsize) {
  test::TempDir dir;
  const std::string image = gzip_test_image(70000);
  const std::string path = dir.file("plain.img");
  ASSERT_TRUE(test::write_file(path, image));
  GzipReader reader(path);
  EXPECT_TRUE(reader.raw);
  // A plain file has no trailer, so its own size takes the place of the stored length.
  EXPECT_EQ(reader.isize, 70000u);
  EXPECT_EQ(gzip_test_read_all(path, 4096).bytes, image);
}

TEST(GzipReader, FirstErrorStays) {
  test::TempDir dir;
  const std::string path = dir.file("garbage.img.gz");
  // 10 header bytes plus 8 bytes of 0xFF make 18, just enough to get past the truncation check and
  // fail in the decoder instead.
  ASSERT_TRUE(test::write_file(path, std::string("\x1f\x8b\x08\0\0\0\0\0\0\x03\xff\xff\xff\xff\xff\xff\xff\xff", 18)));
  GzipReader reader(path);
  uint8_t buf[64];
  EXPECT_EQ(reader.read(buf, sizeof buf), 0u);
  EXPECT_EQ(reader.error, "повреждённые данные gzip");
  reader.fail("другая ошибка");
  EXPECT_EQ(reader.error, "повреждённые данные gzip");
  // After a failure, further reads keep returning 0, so a read loop ends without checking the
  // error each time.
  EXPECT_EQ(reader.read(buf, sizeof buf), 0u);
}

TEST(GzipReader, MissingFileNamesThePath) {
  GzipReader reader("/nonexistent/kel.img.gz");
  // The open failure is already visible after construction, before any read.
  EXPECT_EQ(reader.error, "не открыть /nonexistent/kel.img.gz");
}

TEST(InflateGzipToFile, WritesTheImageAndReportsProgress) {
  test::TempDir dir;
  const std::string image = gzip_test_image(3 << 20);
  const std::string gz = dir.file("image.img.gz"), out = dir.file("image.img");
  ASSERT_TRUE(test::write_file(gz, gzip_test_member(image, 0x08)));
  uint64_t last_done = 0, last_total = 0;
  int calls = 0;
  std::string error;
  ASSERT_TRUE(inflate_gzip_to_file(gz, out, [&](uint64_t done, uint64_t total, const std::string& stage) {
    EXPECT_EQ(stage, "inflate");
    last_done = done;
    last_total = total;
    ++calls;
  }, &error)) << error;
  // Three calls for a 3 MiB image pin the reporting step to one call per MiB.
  EXPECT_EQ(calls, 3);
  EXPECT_EQ(last_done, last_total);
  EXPECT_TRUE(test::read_file(out) == image);
  struct stat st {};
  ASSERT_EQ(::stat(out.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST(InflateGzipToFile, FailuresLeaveNoFile) {
  test::TempDir dir;
  const std::string gz = dir.file("image.img.gz"), out = dir.file("image.img");
  std::string error;

  // A valid member holding no data: decoding succeeds, yet an empty result is refused and no
  // output file remains.
  ASSERT_TRUE(test::write_file(gz, gzip_test_member("", 0)));
  EXPECT_FALSE(inflate_gzip_to_file(gz, out, nullptr, &error));
  EXPECT_EQ(error, "образ пуст");
  EXPECT_NE(::access(out.c_str(), F_OK), 0);

  const std::string image = gzip_test_image(3 << 20);
  ASSERT_TRUE(test::write_file(gz, gzip_test_member(image, 0)));
  error.clear();
  // The first limit is 2 MiB, which the 3 MiB image exceeds.
  EXPECT_FALSE(inflate_gzip_to_file(gz, out, nullptr, &error, InflateLimits{2 << 20, 0}));
  EXPECT_EQ(error, "не хватает места для распаковки образа");
  EXPECT_NE(::access(out.c_str(), F_OK), 0);

  error.clear();
  // Here the first limit of 16 MiB would hold the image, so the refusal comes from the second
  // value.
  EXPECT_FALSE(inflate_gzip_to_file(gz, out, nullptr, &error, InflateLimits{16 << 20, uint64_t(1) << 62}));
  EXPECT_EQ(error, "не хватает места для распаковки образа");

  std::string cut = gzip_test_member(image, 0);
  // Removes the 8-byte trailer and the last 92 bytes of the deflate stream.
  cut.resize(cut.size() - 100);
  ASSERT_TRUE(test::write_file(gz, cut));
  error.clear();
  EXPECT_FALSE(inflate_gzip_to_file(gz, out, nullptr, &error));
  EXPECT_FALSE(error.empty());
  EXPECT_NE(::access(out.c_str(), F_OK), 0);

  // Never through a link that someone planted at the output name.
  ASSERT_TRUE(test::write_file(gz, gzip_test_member(image, 0)));
  const std::string victim = dir.file("victim");
  ASSERT_TRUE(test::write_file(victim, "keep"));
  // symlink fails if the name exists, so this step also relies on the failures above having left
  // no output file.
  ASSERT_EQ(::symlink(victim.c_str(), out.c_str()), 0);
  error.clear();
  EXPECT_FALSE(inflate_gzip_to_file(gz, out, nullptr, &error));
  EXPECT_EQ(error, "не создать временный файл " + out);
  EXPECT_EQ(test::read_file(victim), "keep");
}

// 4 GiB + 1 zero bytes: the trailer's length is the size modulo 2^32, which is 1. The stream is
// made of identical fully flushed deflate segments, so the file is small and quick to make.
TEST(GzipReader, SlowImageBeyondFourGibPassesTheLengthCheck) {
  test::TempDir dir;
  const std::string zeros(1 << 20, '\0');
  z_stream z{};
  ASSERT_EQ(deflateInit2(&z, 1, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY), Z_OK);
  // All segments come from one running stream, so the calls below must stay in order. A full flush
  // ends on a byte boundary and forgets earlier data, which is why a segment can be appended again
  // and again.
  auto segment = [&](size_t n, int flush) {
    std::string out(deflateBound(&z, n) + 64, '\0');
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(zeros.data()));
    z.avail_in = uInt(n);
    z.next_out = reinterpret_cast<Bytef*>(out.data());
    z.avail_out = uInt(out.size());
    deflate(&z, flush);
    // total_out would count every earlier segment too; the unused space gives the size of this one
    // alone.
    out.resize(out.size() - z.avail_out);
    return out;
  };
  const std::string first = segment(zeros.size(), Z_FULL_FLUSH);
  const std::string repeated = segment(zeros.size(), Z_FULL_FLUSH);
  const std::string last = segment(1, Z_FINISH);
  deflateEnd(&z);
  const uLong mib_crc = crc32(0, reinterpret_cast<const Bytef*>(zeros.data()), uInt(zeros.size()));
  uLong crc = mib_crc;
  // Derives the CRC of joined data from the CRCs of its parts. 4095 rounds after the first MiB
  // reach 4096 MiB without hashing 4 GiB, and the next line adds the final single byte.
  for (int i = 1; i < 4096; ++i) crc = crc32_combine(crc, mib_crc, z_off_t(zeros.size()));
  crc = crc32_combine(crc, crc32(0, reinterpret_cast<const Bytef*>(zeros.data()), 1), 1);
  std::string file = {char(0x1F), char(0x8B), 8, 0, 0, 0, 0, 0, 0, 3};
  file += first;
  for (int i = 1; i < 4096; ++i) file += repeated;
  file += last;
  file += std::string{char(crc), char(crc >> 8), char(crc >> 16), char(crc >> 24), 1, 0, 0, 0};
  const std::string path = dir.file("big.img.gz");
  ASSERT_TRUE(test::write_file(path, file));

  GzipReader reader(path);
  ASSERT_EQ(reader.error, "");
  // The stored length is only the size modulo 2^32, so it cannot serve as the real size of a large
  // image.
  EXPECT_EQ(reader.isize, 1u);
  std::vector<uint8_t> buf(1 << 20);
  uint64_t total = 0;
  for (size_t n; (n = reader.read(buf.data(), buf.size())) > 0;) total += n;
  EXPECT_EQ(reader.error, "");
  EXPECT_TRUE(reader.done);
  EXPECT_EQ(total, (uint64_t(4) << 30) + 1);
}

}  // namespace
}  // namespace kel::driver::flash
