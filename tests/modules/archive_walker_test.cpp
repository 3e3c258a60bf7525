/*
 * Runs ustar archives built in memory, plain or gzip-wrapped, through walk_archive and compares
 * the files delivered and the exact error text with what is expected. The helpers produce
 * well-formed members and bend one header field at a time, so a refusal can be traced to a single
 * rule; walk() supplies a sink that records what arrives. The last test works on files on disk
 * instead, because the layout check and the signature lookup take a path. The expected messages
 * are matched byte for byte, so rewording one in the walker breaks these tests.
 */
#include "modules/archive_walker.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "modules/ustar_scan.h"
#include "tests/modules/support/gzip_writer.h"
#include "tests/modules/support/memory_reader.h"
#include "tests/modules/support/ustar_writer.h"
#include "tests/support/temp_dir.h"

namespace kel::modules {
namespace {

using kel::test::gzip_member;
using kel::test::memory_reader;
using kel::test::ustar_archive;
using kel::test::ustar_entry;
using kel::test::ustar_file;
using kel::test::UstarMember;

// Outcome of one walk: files holds path and content in the order of delivery, including those
// delivered before a failure.
struct Walk {
  bool ok = false;
  std::string error;
  std::vector<std::pair<std::string, std::string>> files;
};

Walk walk(const std::string& bytes, const Limits& limits = {}) {
  Walk w;
  ArchiveSink sink;
  // Opens a record with empty content, so a file without data still shows up in the result.
  sink.on_entry = [&](const std::string& path, uint64_t, std::string*) {
    w.files.emplace_back(path, "");
    return true;
  };
  // Appends to the newest record, which relies on on_entry having run before the first data of a
  // file.
  sink.on_data = [&](const uint8_t* data, uint64_t n, std::string*) {
    EXPECT_LE(n, 65536u);
    w.files.back().second.append(reinterpret_cast<const char*>(data), n);
    return true;
  };
  sink.on_entry_end = [](std::string*) { return true; };
  // A preset text lets a caller see that a successful walk leaves the error string alone.
  w.error = "untouched";
  w.ok = walk_archive(memory_reader(bytes, 1000), limits, sink, &w.error);
  return w;
}

// The content is ten bytes, so a field is read correctly only if it yields octal 12, which is 1 *
// 8 + 2 = 10.
UstarMember with_size_field(const std::string& field) {
  UstarMember m = ustar_file("a", std::string(10, 'x'));
  m.size_field = field;
  return m;
}

// Changes the type flag but keeps the content, which makes it possible to build a directory entry
// that carries a byte.
UstarMember typed(const std::string& path, char type, const std::string& content = "") {
  UstarMember m = ustar_file(path, content);
  m.typeflag = type;
  return m;
}

TEST(ArchiveWalkerTest, DeliversFilesAndSkipsDirectories) {
  // 70000 bytes exceed the 65536 that walk() allows per on_data call, so this file has to arrive
  // in at least two pieces.
  const std::string big(70000, 'b');
  // Type '\0' is the old mark of a regular file. The last path is 90 + 1 + 60 = 151 bytes, more
  // than ustar's 100-byte name field, so it must be joined from prefix and name.
  const std::string tar = ustar_archive({typed("parts/", '5'), ustar_file("parts/a.txt", "hello"),
                                         typed("b", '\0', big), ustar_file(std::string(90, 'p') + "/" + std::string(60, 'n'), "")},
                                        1);
  for (const std::string& input : {tar, gzip_member(tar)}) {
    const Walk w = walk(input);
    ASSERT_TRUE(w.ok) << w.error;
    EXPECT_EQ(w.error, "untouched");
    // Four members give three files, since the directory entry is not passed to the sink.
    ASSERT_EQ(w.files.size(), 3u);
    EXPECT_EQ(w.files[0], std::make_pair(std::string("parts/a.txt"), std::string("hello")));
    EXPECT_EQ(w.files[1].second, big);
    EXPECT_EQ(w.files[2].first, std::string(90, 'p') + "/" + std::string(60, 'n'));
  }
}

TEST(ArchiveWalkerTest, RefusesEveryBrokenRuleWithItsMessage) {
  // One member without any end block: 512 bytes of header, 4 of content, then padding up to 1024.
  // Cutting it at 600 therefore lands in the padding.
  const std::string one = ustar_entry(ustar_file("a", "data"));
  // A single zero block already ends the archive. If two were needed, 512 of the 1048577 zeros in
  // the table would belong to the end and the rest would fit the limit.
  const std::string end(512, '\0');
  // The path needs bytes above 0x7F: read as signed, 0xD0 and 0xB6 each count 256 less, so the two
  // sums differ by 512. With plain ASCII they would be equal and the case would test nothing.
  UstarMember signed_sum = ustar_file("\xD0\xB6", "x");
  signed_sum.checksum = UstarMember::Checksum::kSignedSum;
  UstarMember wrong_sum = ustar_file("a", "x");
  wrong_sum.checksum = UstarMember::Checksum::kWrong;
  // The binary size is 1, which matches the content, so it is the form of the field that is
  // refused. The explicit length 12 keeps the zero bytes in the string.
  UstarMember base256 = ustar_file("a", "x");
  base256.size_field = std::string("\x80\0\0\0\0\0\0\0\0\0\0\x01", 12);
  // One byte of content leaves 511 of padding: 510 zeros and a 'z' as the very last byte, so the
  // whole padding has to be checked.
  UstarMember dirty_pad = ustar_file("a", "x");
  dirty_pad.has_padding = true;
  dirty_pad.padding = std::string(510, '\0') + "z";
  UstarMember no_magic = ustar_file("a", "x");
  no_magic.magic = std::string(8, '\0');
  // At 604 bytes this fills a whole 512-byte header block, so it fails as a foreign format and not
  // as a truncated header.
  const std::string zip = "PK\x03\x04" + std::string(600, 'z');
  const std::string not_type = "» — не обычный файл и не каталог (ссылки, устройства, расширения tar запрещены)";
  struct Case {
    const char* what;
    std::string input;
    std::string error;
  };
  const Case cases[] = {
      {"empty file", "", "архив кончился без нулевого блока конца — файл недокопирован?"},
      {"300 bytes of text", std::string(300, 't'), "архив обрезан посреди заголовка — файл недокопирован?"},
      {"no end block", one, "архив кончился без нулевого блока конца — файл недокопирован?"},
      {"1048577 zeros after the end", one + end + std::string(1048577, '\0'), "после конца архива лежат данные"},
      {"non-zero after the end", one + end + std::string(100, '\0') + "x", "после конца архива лежат данные"},
      {"zip", zip, "не ustar-архив"},
      {"no magic", ustar_archive({no_magic}), "не ustar-архив"},
      {"signed checksum", ustar_archive({signed_sum}), "испорчен заголовок записи (контрольная сумма)"},
      {"wrong checksum", ustar_archive({wrong_sum}), "испорчен заголовок записи (контрольная сумма)"},
      {"twelve spaces", ustar_archive({with_size_field(std::string(12, ' '))}), "испорчен размер записи"},
      {"12x", ustar_archive({with_size_field(std::string("12x\0\0\0\0\0\0\0\0\0", 12))}), "испорчен размер записи"},
      {"base-256 size", ustar_archive({base256}), "испорчен размер записи"},
      {"symlink", ustar_archive({typed("l", '2')}), "запись «l" + not_type},
      {"hard link", ustar_archive({typed("l", '1')}), "запись «l" + not_type},
      {"GNU long name", ustar_archive({typed("././@LongLink", 'L', "x")}), "запись «././@LongLink" + not_type},
      {"pax header", ustar_archive({typed("p", 'x', "x")}), "запись «p" + not_type},
      {"directory without slash", ustar_archive({typed("parts", '5')}), "испорчена запись каталога «parts»"},
      {"directory of size 1", ustar_archive({typed("parts/", '5', "x")}), "испорчена запись каталога «parts/»"},
      {"unsafe path", ustar_archive({ustar_file("../x", "x")}), "недопустимый путь в пакете «../x»"},
      {"duplicate by case", ustar_archive({ustar_file("Lib/a.so", "1"), ustar_file("lib/A.so", "2")}),
       "путь «lib/A.so» в пакете дважды (с точностью до регистра)"},
      {"directory then file", ustar_archive({typed("bin/", '5'), ustar_file("bin", "x")}), "«bin» — и файл, и каталог"},
      {"cut in content", ustar_entry(ustar_file("a", std::string(1000, 'x'))).substr(0, 900),
       "архив обрезан посреди «a» — файл недокопирован?"},
      {"cut in padding", one.substr(0, 600), "архив обрезан после «a»"},
      {"dirty padding", ustar_archive({dirty_pad}), "в выравнивании после «a» лежат данные"},
  };
  for (const Case& c : cases) {
    const Walk w = walk(c.input);
    EXPECT_FALSE(w.ok) << c.what;
    EXPECT_EQ(w.error, c.error) << c.what;
  }
}

TEST(ArchiveWalkerTest, AcceptsTheSizeFieldForms) {
  // Octal 12 with different padding and terminators; the third form fills all twelve bytes with
  // digits and has no terminator at all.
  for (const std::string& field : {std::string("000000000012 ", 12), std::string("        12\0\0", 12),
                                   std::string("000000000012", 12), std::string("12          ", 12)}) {
    const Walk w = walk(ustar_archive({with_size_field(field)}));
    ASSERT_TRUE(w.ok) << w.error;
    EXPECT_EQ(w.files[0].second, std::string(10, 'x'));
  }
}

TEST(ArchiveWalkerTest, AcceptsUpToOneMebibyteOfZerosAfterTheEnd) {
  const std::string tar = ustar_archive({ustar_file("a", "x")}, 1);
  EXPECT_TRUE(walk(tar).ok);
  EXPECT_TRUE(walk(tar + std::string(1048576, '\0')).ok);
  EXPECT_FALSE(walk(tar + std::string(1048577, '\0')).ok);
}

// The order matters: the same pair with the directory first is refused in the table above.
TEST(ArchiveWalkerTest, FileThenDirectoryOfTheSameNamePasses) {
  EXPECT_TRUE(walk(ustar_archive({ustar_file("bin", "x"), typed("bin/", '5')})).ok);
}

// The archive inside is well-formed, so the failure comes from the gzip checksum alone and must
// still fail the walk.
TEST(ArchiveWalkerTest, GzipFailureWinsOverTheWalkersMessage) {
  kel::test::GzipOptions bad;
  bad.wrong_crc32 = true;
  const Walk w = walk(gzip_member(ustar_archive({ustar_file("a", "x")}), bad));
  EXPECT_FALSE(w.ok);
  EXPECT_EQ(w.error, "повреждена контрольная сумма gzip (CRC32 mismatch)");
}

TEST(ArchiveWalkerTest, EnforcesEntryAndByteLimits) {
  // Directories count as entries: d/, d/a and d/b make three against a limit of two.
  Limits two;
  two.max_entries = 2;
  EXPECT_EQ(walk(ustar_archive({typed("d/", '5'), ustar_file("d/a", "1"), ustar_file("d/b", "2")}), two).error,
            "в пакете больше 2 записей");
  EXPECT_TRUE(walk(ustar_archive({typed("d/", '5'), ustar_file("d/a", "1")}), two).ok);
  // The limit applies to the summed content and is inclusive: 6 + 5 = 11 is refused, 5 + 5 = 10
  // passes although the headers take far more.
  Limits ten;
  ten.max_bytes = 10;
  EXPECT_EQ(walk(ustar_archive({ustar_file("a", "666666"), ustar_file("b", "55555")}), ten).error,
            "пакет больше допустимого (10 байт)");
  EXPECT_EQ(walk(ustar_archive({ustar_file("a", std::string(11, 'x'))}), ten).error, "пакет больше допустимого (10 байт)");
  EXPECT_TRUE(walk(ustar_archive({ustar_file("a", "55555"), ustar_file("b", "55555")}), ten).ok);
}

// The sink sets no on_data although "a" has content, so the walk has to accept a sink without that
// callback.
TEST(ArchiveWalkerTest, SinkFailureEndsTheWalkWithItsText) {
  ArchiveSink sink;
  int ends = 0;
  sink.on_entry = [](const std::string& path, uint64_t, std::string* error) {
    if (path != "b") return true;
    if (error) *error = "stop at b";
    return false;
  };
  sink.on_entry_end = [&](std::string*) { return ++ends, true; };
  std::string error;
  EXPECT_FALSE(
      walk_archive(memory_reader(ustar_archive({ustar_file("a", "1"), ustar_file("b", "2"), ustar_file("c", "3")})),
                   Limits{}, sink, &error));
  EXPECT_EQ(error, "stop at b");
  // Only "a" was completed: the refused "b" gets no on_entry_end, and "c" is not reached.
  EXPECT_EQ(ends, 1);
}

TEST(UstarScanTest, LayoutAndSignatureLookups) {
  kel::test::TempDir dir;
  const std::string pkg = ustar_archive({ustar_file("module.json", "{}"), ustar_file("MANIFEST.sha256", "x"),
                                         ustar_file("MANIFEST.sha256.sig", "SIG")});
  // The filler keeps the package records clear of the cut, which removes gzip's 8-byte trailer and
  // some data before it. The layout check still passes, while walk_archive refuses non-zero bytes
  // after the end.
  const std::string gz = gzip_member(pkg + std::string(8192, 'q'));
  kel::test::write_file(dir.file("plain"), pkg);
  kel::test::write_file(dir.file("cut.gz"), gz.substr(0, gz.size() - 20));
  kel::test::write_file(dir.file("tiny"), std::string(17, '\0'));
  // Puts module.json at position 257, further in than the layout check looks.
  std::vector<UstarMember> many;
  for (int i = 0; i < 256; ++i) many.push_back(ustar_file("f" + std::to_string(i), ""));
  many.push_back(ustar_file("module.json", "{}"));
  many.push_back(ustar_file("MANIFEST.sha256", "x"));
  kel::test::write_file(dir.file("late"), ustar_archive(many));
  kel::test::write_file(dir.file("empty-sig"), ustar_archive({ustar_file("MANIFEST.sha256.sig", "")}));
  kel::test::write_file(dir.file("case-sig"), ustar_archive({ustar_file("manifest.sha256.sig", "x")}));
  const Limits limits;
  EXPECT_TRUE(has_package_ustar_layout(dir.file("plain"), limits));
  EXPECT_TRUE(has_package_ustar_layout(dir.file("cut.gz"), limits));
  EXPECT_FALSE(has_package_ustar_layout(dir.file("tiny"), limits));
  EXPECT_FALSE(has_package_ustar_layout(dir.file("late"), limits));
  EXPECT_FALSE(has_package_ustar_layout(dir.file("missing"), limits));
  Limits small;
  // The contents total 2 + 1 + 3 = 6 bytes, but three headers alone take 1536, so this check does
  // not measure the limit against content only.
  small.max_bytes = 1000;
  EXPECT_FALSE(has_package_ustar_layout(dir.file("plain"), small));
  std::string sig = "old";
  EXPECT_TRUE(read_package_signature_pem(dir.file("plain"), sig));
  EXPECT_EQ(sig, "SIG");
  // An empty signature counts as none, and the text from the previous successful read must be
  // cleared.
  EXPECT_FALSE(read_package_signature_pem(dir.file("empty-sig"), sig));
  EXPECT_EQ(sig, "");
  // The signature name is matched with case, unlike the walker's duplicate check.
  EXPECT_FALSE(read_package_signature_pem(dir.file("case-sig"), sig));
}

}  // namespace
}  // namespace kel::modules
