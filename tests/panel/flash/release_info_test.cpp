/*
 * Checks how a release is read out of a card image: the label text from version.json, the digest
 * list, the signature's presence and the reasons for refusing an image. The two parsers are fed
 * strings directly. The fixture tests build a complete image, sometimes patch bytes inside it, and
 * read it back through FatImage and read_release.
 */
#include "panel/flash/release_info.h"

#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>

#include "tests/panel/flash/card_image_fixture.h"

namespace kel::driver::flash {
namespace {

const std::string kReleaseTestDigestA(64, 'a');
const std::string kReleaseTestDigestB(64, 'b');

// Smallest set of files that read_release accepts, with the list left to the caller. The digests
// needn't fit the contents, as reading a release doesn't hash the files.
std::map<std::string, std::string> release_test_files(const std::string& list) {
  return {{"stagebox.apkovl.tar.gz", "overlay"},
          {"boot/vmlinuz-lts", "kernel"},
          {"version.json", "{\"release\": \"2024.05.1\", \"build\": 7}"},
          {".kel-release/MANIFEST.sha256", list}};
}

// The search takes the next quoted text after the key and doesn't parse JSON. With a number as the
// value it picks up the following key, "name", and an escaped quote ends the text, leaving the
// backslash.
TEST(ReleaseName, TakesTheQuotedTextAfterTheReleaseKey) {
  const struct {
    std::string json, release;
  } cases[] = {
      {"{\"release\": \"2024.05.1\", \"x\": 1}", "2024.05.1"},
      {"{\"release\": 5, \"name\": \"n\"}", "name"},
      {"{\"release\": 5}", ""},
      {"{\"release\": \"a\\\"b\"}", "a\\"},
      {"{\"build\": \"x\"}", ""},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(release_name_from_version_json(c.json), c.release) << c.json;
}

TEST(ReleaseList, LinesThatCountAndTheirFailures) {
  const std::set<std::string> present = {"a", "b/c", "d\r", ".kel-release/MANIFEST.sha256.sig"};
  // Stands in for the lookup of a path in the image, so the parser needs no image here.
  auto has = [&present](const std::string& p) { return present.count(p) > 0; };
  const struct {
    const char* what;
    std::string text;
    std::map<std::string, std::string> files;
    std::string error;
  } cases[] = {
      {"two lines, last without LF", kReleaseTestDigestA + "  a\n" + kReleaseTestDigestB + "  b/c",
       {{"a", kReleaseTestDigestA}, {"b/c", kReleaseTestDigestB}}, ""},
      {"later line wins", kReleaseTestDigestA + "  a\n" + kReleaseTestDigestB + "  a\n", {{"a", kReleaseTestDigestB}}, ""},
      {"one space ignored", kReleaseTestDigestA + " a\n" + kReleaseTestDigestB + "  a\n", {{"a", kReleaseTestDigestB}}, ""},
      {"every line ignored", kReleaseTestDigestA + " a\nshort\n\n", {}, "список файлов релиза пуст"},
      {"CR stays in the path", kReleaseTestDigestA + "  x\r\n", {}, "файла из списка релиза нет в образе: x\r"},
      {"missing file", kReleaseTestDigestA + "  a\n" + kReleaseTestDigestA + "  zz\n", {},
       "файла из списка релиза нет в образе: zz"},
      {"upper-case digest kept as written", std::string(64, 'A') + "  a\n", {{"a", std::string(64, 'A')}}, ""},
      {"signature listed", kReleaseTestDigestA + "  .kel-release/MANIFEST.sha256.sig\n",
       {{".kel-release/MANIFEST.sha256.sig", kReleaseTestDigestA}}, ""},
  };
  for (const auto& c : cases) {
    std::map<std::string, std::string> files;
    std::string error;
    const bool ok = parse_release_list(c.text, has, files, &error);
    // An empty expected error doubles as the sign that parsing should succeed.
    EXPECT_EQ(ok, c.error.empty()) << c.what;
    EXPECT_EQ(error, c.error) << c.what;
    // The map is compared on success only; what a failed parse leaves in it is not specified here.
    if (ok) {
      EXPECT_EQ(files, c.files) << c.what;
    }
  }
}

class ReleaseImageTest : public ::testing::Test {
 protected:
  test::TempDir dir_;
  std::string image_ = dir_.file("card.img");

  bool read(ReleaseInfo& info, std::string& error) {
    // Opened anew on every call, so each read sees the image as last rebuilt or patched.
    FatImage image;
    if (!image.open(image_, &error)) return false;
    return read_release(image, info, &error);
  }
};

TEST_F(ReleaseImageTest, CompleteSignedAndUnsignedReleases) {
  const std::string list = kReleaseTestDigestA + "  boot/vmlinuz-lts\n" + kReleaseTestDigestB + "  stagebox.apkovl.tar.gz\n";
  auto files = release_test_files(list);
  ASSERT_TRUE(test::build_card_image(dir_, image_, files));
  ReleaseInfo info;
  std::string error;
  ASSERT_TRUE(read(info, error)) << error;
  EXPECT_EQ(info.release, "2024.05.1");
  EXPECT_FALSE(info.is_signed);
  // The map mirrors the list alone: version.json is in the image but not listed, so it doesn't
  // appear.
  EXPECT_EQ(info.files, (std::map<std::string, std::string>{{"boot/vmlinuz-lts", kReleaseTestDigestA},
                                                            {"stagebox.apkovl.tar.gz", kReleaseTestDigestB}}));
  files[".kel-release/MANIFEST.sha256.sig"] = "sig";
  files["version.json"] = "{\"release\": \"" + std::string(70000, 'x') + "\"}";
  ASSERT_TRUE(test::build_card_image(dir_, image_, files));
  // The same info is reused, so the empty label below also shows that the earlier "2024.05.1" is
  // cleared.
  ASSERT_TRUE(read(info, error)) << error;
  EXPECT_TRUE(info.is_signed);
  EXPECT_EQ(info.release, "");  // an oversized version.json leaves the release unlabelled
}

TEST_F(ReleaseImageTest, RefusedImages) {
  const std::string list = kReleaseTestDigestA + "  boot/vmlinuz-lts\n";
  {
    auto files = release_test_files(list);
    // The list still names the kernel, yet the error is about the missing system: that check comes
    // before the list's entries are looked up.
    files.erase("boot/vmlinuz-lts");
    ASSERT_TRUE(test::build_card_image(dir_, image_, files));
    ReleaseInfo info;
    std::string error;
    EXPECT_FALSE(read(info, error));
    EXPECT_EQ(error, "в образе нет системы коробки (оверлея или ядра)");
  }
  {
    auto files = release_test_files(list);
    files.erase(".kel-release/MANIFEST.sha256");
    ASSERT_TRUE(test::build_card_image(dir_, image_, files));
    ReleaseInfo info;
    std::string error;
    EXPECT_FALSE(read(info, error));
    EXPECT_EQ(error, "в образе нет списка файлов релиза (.kel-release) — образ собран без подписи");
  }
  ASSERT_TRUE(test::build_card_image(dir_, image_, release_test_files(list)));
  // Overwrites the label in the partition's FAT32 boot sector, at byte 71 of a partition that
  // starts at 1 MiB. The same word in lower case is refused, so the comparison is case-sensitive.
  ASSERT_TRUE(test::card_fixture_poke(image_, (1 << 20) + 71, "stagebox"));
  ReleaseInfo info;
  std::string error;
  EXPECT_FALSE(read(info, error));
  EXPECT_EQ(error, "у раздела образа метка «stagebox», ждали STAGEBOX");

  // A list whose entry claims more than 16 MiB is refused before anything is reserved for it.
  ASSERT_TRUE(test::build_card_image(dir_, image_, release_test_files(list)));
  const std::string bytes = test::card_fixture_read_at(image_, 0, 4 << 20);
  // A directory entry stores the short name as 11 bytes, padded to 8 and 3 and without the dot, so
  // MANIFEST.sha256 is found under this form.
  const size_t entry = test::find_short_entry(bytes, "MANIFE~1SHA");
  ASSERT_NE(entry, std::string::npos);
  // Bytes 28 to 31 of a FAT directory entry hold the file size, lowest byte first. The claim
  // becomes almost 4 GiB while the stored data stays small.
  ASSERT_TRUE(test::card_fixture_poke(image_, entry + 28, test::card_fixture_le32(0xFFFFFFF0u)));
  EXPECT_FALSE(read(info, error));
  EXPECT_EQ(error, "список файлов релиза слишком велик — образ повреждён");
}

}  // namespace
}  // namespace kel::driver::flash
