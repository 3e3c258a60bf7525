/*
 * Checks the FAT32 reader against real volumes: each test has the fixture build an image with
 * mkfs.fat and mtools, opens it and compares the listing, the contents or the exact error text.
 * The damage tests share one order: build a sound image, find a directory entry, FAT slot or boot
 * sector field in it, poke it, then open the result with a fresh FatImage. Where the volume's
 * geometry is needed, it comes from a first reader opened before the poke.
 */
#include "panel/flash/fat_image.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "tests/panel/flash/card_image_fixture.h"

namespace kel::driver::flash {
namespace {

// Keeps the order of the entries, so comparing with a list checks the sorting along with the
// names.
std::vector<std::string> fat_test_paths(const FatImage& image) {
  std::vector<std::string> paths;
  for (const ImageEntry& e : image.entries) paths.push_back(e.path);
  return paths;
}

// Gives the marks <missing> and <failed> in place of content, so one string comparison tells an
// absent file, a failed read and wrong bytes apart.
std::string fat_test_content(FatImage& image, const std::string& path, std::string* error) {
  const ImageEntry* entry = image.find(path);
  if (!entry) return "<missing>";
  std::vector<uint8_t> bytes;
  if (!image.read_all(*entry, bytes, error)) return "<failed>";
  return std::string(bytes.begin(), bytes.end());
}

// fat_test_nested(3) gives d1/d2/d3/; the trailing slash lets a file name be appended or, used
// alone, makes the fixture build an empty folder.
std::string fat_test_nested(int levels) {
  std::string path;
  for (int i = 1; i <= levels; ++i) path += "d" + std::to_string(i) + "/";
  return path;
}

class FatImageTest : public ::testing::Test {
 protected:
  test::TempDir dir_;
  // Initialised from dir_, which therefore has to stay declared above it.
  std::string image_ = dir_.file("card.img");

  // Opens the image; the error text when it fails.
  std::string open_error(FatImage& image) {
    std::string error;
    return image.open(image_, &error) ? std::string() : error;
  }
};

TEST_F(FatImageTest, ListsTheTreeWithLongAndShortNamesAndReadsFilesAsMtoolsDoes) {
  // With one 512-byte sector per cluster, 5000 bytes take ten clusters, the last holding 392
  // bytes, so the read has to follow a chain and cut its tail.
  std::string big(5000, '\0');
  for (size_t i = 0; i < big.size(); ++i) big[i] = char(i * 7);
  const std::map<std::string, std::string> files = {
      {"version.json", "{\"release\":\"2024.05.1\"}"},
      {"boot/Grub Config.cfg", "menu"},
      {"boot/vmlinuz-lts", big},
      {"empty.txt", ""},
      {"Папка/файл.txt", "кириллица"},
  };
  for (const bool with_mbr : {true, false}) {
    SCOPED_TRACE(with_mbr ? "MBR" : "bare volume");
    ASSERT_TRUE(test::build_card_image(dir_, image_, files, with_mbr));
    FatImage image;
    ASSERT_EQ(open_error(image), "");
    EXPECT_EQ(image.part_offset, with_mbr ? 1048576u : 0u);
    EXPECT_EQ(image.label, "STAGEBOX");
    // The fixture creates folders before files, so Папка stands ahead of empty.txt on disk; the
    // expected list is in byte order of the UTF-8 paths instead.
    EXPECT_EQ(fat_test_paths(image), (std::vector<std::string>{"boot/Grub Config.cfg", "boot/vmlinuz-lts",
                                                               "empty.txt", "version.json", "Папка/файл.txt"}));
    for (const auto& [path, content] : files) {
      std::string error;
      EXPECT_EQ(fat_test_content(image, path, &error), content) << path << " " << error;
    }
    // The reader's copy equals mtools' own.
    const std::string copy = dir_.file("mcopy.out");
    // @@1M points mtools at the volume behind the MBR; -n lets the second round overwrite
    // mcopy.out without a question.
    ASSERT_EQ(test::run_tool({"mcopy", "-n", "-i", with_mbr ? image_ + "@@1M" : image_, "::boot/vmlinuz-lts", copy}), 0);
    EXPECT_EQ(test::read_file(copy), big);
    // Lookup wants the exact case, although FAT itself treats names as case-insensitive.
    EXPECT_EQ(image.find("VERSION.JSON"), nullptr);
    EXPECT_EQ(image.find("Version.json"), nullptr);
  }
}

TEST_F(FatImageTest, ShortNameCaseBitsAndDeletedLongNames) {
  ASSERT_TRUE(test::build_card_image(dir_, image_, {{"version.txt", "v"}, {"Long Name.txt", "x"}}));
  // Reading from 0 makes each found position an image offset that can be poked directly. 4 MiB
  // reach far enough: the volume starts at 1 MiB and has under 80000 clusters, so two FATs at 4
  // bytes per cluster stay below 640 KB, with the first directories right behind.
  const std::string bytes = test::card_fixture_read_at(image_, 0, 4 << 20);
  const size_t version = test::find_short_entry(bytes, "VERSION TXT");
  ASSERT_NE(version, std::string::npos);
  // Byte 12 holds the case bits, 0x08 for the base and 0x10 for the extension; both are set, which
  // is how an upper-case entry lists as version.txt.
  EXPECT_EQ(uint8_t(bytes[version + 12]), 0x18);
  // Delete the long-name pieces in front of LONGNA~1.TXT but keep its short entry.
  const size_t longname = test::find_short_entry(bytes, "LONGNA~1TXT");
  ASSERT_NE(longname, std::string::npos);
  // Long-name pieces lie in front of their short entry and carry attribute 0x0F; 0xE5 as the first
  // byte marks an entry deleted. The 13 characters of Long Name.txt fill exactly one piece, so the
  // walk back stops after one step.
  for (size_t at = longname - 32; uint8_t(bytes[at + 11]) == 0x0F; at -= 32) ASSERT_TRUE(test::card_fixture_poke(image_, at, "\xE5"));
  FatImage image;
  ASSERT_EQ(open_error(image), "");
  EXPECT_EQ(fat_test_paths(image), (std::vector<std::string>{"LONGNA~1.TXT", "version.txt"}));
}

TEST_F(FatImageTest, SixteenLevelsAreListedAndSeventeenAreRefused) {
  ASSERT_TRUE(test::build_card_image(dir_, image_, {{fat_test_nested(16) + "deep.txt", "deep"}}));
  FatImage image;
  ASSERT_EQ(open_error(image), "");
  // Folders get no entry of their own; the one file stands for all sixteen levels.
  EXPECT_EQ(fat_test_paths(image), std::vector<std::string>{fat_test_nested(16) + "deep.txt"});
  // No file is needed here: the seventeenth folder alone, though empty, causes the refusal.
  ASSERT_TRUE(test::build_card_image(dir_, image_, {{fat_test_nested(17), ""}}));
  FatImage deeper;
  EXPECT_EQ(open_error(deeper), "каталоги образа вложены слишком глубоко");
}

TEST_F(FatImageTest, CraftedDirectoryLoopsEndAtOnceWithTheLoopText) {
  ASSERT_TRUE(test::build_card_image(dir_, image_, {{"a/", ""}, {"b/", ""}, {"a/sub/", ""}, {"a/f.txt", "f"}}));
  const std::string bytes = test::card_fixture_read_at(image_, 0, 4 << 20);
  const size_t a = test::find_short_entry(bytes, "A          ");
  const size_t b = test::find_short_entry(bytes, "B          ");
  const size_t sub = test::find_short_entry(bytes, "SUB        ");
  ASSERT_NE(a, std::string::npos);
  ASSERT_NE(b, std::string::npos);
  ASSERT_NE(sub, std::string::npos);
  // A directory entry splits its first cluster number: low half at byte 26, high half at byte 20.
  // Both are copied, so the link is right for any cluster number.
  const std::string a_cluster_lo = bytes.substr(a + 26, 2), a_cluster_hi = bytes.substr(a + 20, 2);
  const std::string saved = bytes.substr(sub, 32);

  // a/sub points back at a: without the check the walk would go 17 levels down.
  ASSERT_TRUE(test::card_fixture_poke(image_, sub + 26, a_cluster_lo));
  ASSERT_TRUE(test::card_fixture_poke(image_, sub + 20, a_cluster_hi));
  FatImage self_link;
  EXPECT_EQ(open_error(self_link), "каталоги образа зациклены — образ повреждён");

  // b shares a's folder.
  ASSERT_TRUE(test::card_fixture_poke(image_, sub, saved));
  // With a/sub restored there is no cycle left, just one folder reachable by two paths. The same
  // text is expected, so a folder's cluster may be reached once only.
  ASSERT_TRUE(test::card_fixture_poke(image_, b + 26, a_cluster_lo));
  ASSERT_TRUE(test::card_fixture_poke(image_, b + 20, a_cluster_hi));
  FatImage shared;
  EXPECT_EQ(open_error(shared), "каталоги образа зациклены — образ повреждён");
}

TEST_F(FatImageTest, EndlessRootChainEndsQuietlyWithoutRepeats) {
  ASSERT_TRUE(test::build_card_image(dir_, image_, {{"one.txt", "1"}, {"two.txt", "2"}}));
  FatImage geometry;
  ASSERT_EQ(open_error(geometry), "");
  // The first FAT begins after the reserved sectors; the slot of cluster n lies 4 * n bytes
  // further on.
  const uint64_t fat = geometry.part_offset + uint64_t(geometry.reserved_sectors) * geometry.bytes_per_sector;
  // The root's cluster now names itself as its successor, so a reader that simply followed the
  // chain would list both files again and again.
  ASSERT_TRUE(test::card_fixture_poke(image_, fat + 4 * geometry.root_cluster, test::card_fixture_le32(geometry.root_cluster)));
  FatImage image;
  ASSERT_EQ(open_error(image), "");
  EXPECT_EQ(fat_test_paths(image), (std::vector<std::string>{"one.txt", "two.txt"}));
}

TEST_F(FatImageTest, FileChainMeetingAFreeClusterFails) {
  ASSERT_TRUE(test::build_card_image(dir_, image_, {{"big.bin", std::string(3000, 'b')}, {"empty.txt", ""}}));
  FatImage geometry;
  ASSERT_EQ(open_error(geometry), "");
  const ImageEntry* big = geometry.find("big.bin");
  ASSERT_NE(big, nullptr);
  const uint64_t fat = geometry.part_offset + uint64_t(geometry.reserved_sectors) * geometry.bytes_per_sector;
  // The 3000 bytes take six clusters; a 0 marks a cluster as free, so the chain breaks right after
  // the first one.
  ASSERT_TRUE(test::card_fixture_poke(image_, fat + 4 * uint64_t(big->first_cluster), test::card_fixture_le32(0)));
  FatImage image;
  // Opening still succeeds: a broken file chain is reported when that file is read, not while the
  // tree is listed.
  ASSERT_EQ(open_error(image), "");
  std::string error;
  EXPECT_EQ(fat_test_content(image, "big.bin", &error), "<failed>");
  EXPECT_EQ(error, "цепочка кластеров файла big.bin оборвалась — образ повреждён");
  // An empty file owns no cluster and has 0 as its first one, which must not be taken for a broken
  // chain.
  const ImageEntry* empty = image.find("empty.txt");
  ASSERT_NE(empty, nullptr);
  EXPECT_EQ(empty->first_cluster, 0u);
  EXPECT_EQ(fat_test_content(image, "empty.txt", &error), "");
}

TEST_F(FatImageTest, LoopingOrOverlongFileChainsFailBeforeAnyByteIsRead) {
  ASSERT_TRUE(test::build_card_image(dir_, image_, {{"big.bin", std::string(3000, 'b')}}));
  FatImage geometry;
  ASSERT_EQ(open_error(geometry), "");
  const ImageEntry* big = geometry.find("big.bin");
  ASSERT_NE(big, nullptr);
  const uint32_t first = big->first_cluster;
  const uint64_t fat = geometry.part_offset + uint64_t(geometry.reserved_sectors) * geometry.bytes_per_sector;
  const size_t entry = test::find_short_entry(test::card_fixture_read_at(image_, 0, 4 << 20), "BIG     BIN");
  ASSERT_NE(entry, std::string::npos);
  // Relies on mcopy filling a fresh volume in sequence, so the file's second cluster is first + 1.
  const uint64_t second_entry = fat + 4 * uint64_t(first + 1);
  // Kept because earlier cases overwrite this slot and the last one needs the sound chain back.
  const std::string sound_link = test::card_fixture_read_at(image_, second_entry, 4);
  const std::string looped = "цепочка кластеров файла big.bin зациклена — образ повреждён";
  const std::string overlong = "файл big.bin в образе длиннее своего раздела — образ повреждён";
  struct Case {
    const char* what;
    uint32_t second_link;  // the FAT entry of the file's second cluster; 0: left alone
    uint32_t size;         // the size in the directory entry
    std::string error;
  };
  // 16 MiB would fit the 39 MiB volume, so there the loop is what gets reported. 4 GiB cannot fit,
  // and the third case shows that the size is judged ahead of the loop.
  const Case cases[] = {
      {"second cluster leads back to the first", first, 3000, looped},
      {"a loop with a claimed size of 16 MiB", first, 16u << 20, looped},
      {"a loop with a claimed size of 4 GiB", first, 0xFFFFFFFF, overlong},
      {"a sound chain with a claimed size of 4 GiB", 0, 0xFFFFFFFF, overlong},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_TRUE(test::card_fixture_poke(image_, second_entry,
                                        c.second_link != 0 ? test::card_fixture_le32(c.second_link) : sound_link));
    ASSERT_TRUE(test::card_fixture_poke(image_, entry + 28, test::card_fixture_le32(c.size)));
    FatImage image;
    ASSERT_EQ(open_error(image), "");
    uint64_t delivered = 0;
    std::string error;
    EXPECT_FALSE(image.read(
        *image.find("big.bin"),
        [&delivered](const uint8_t*, size_t n) {
          // Turns false at 1 MiB, so a reader that does deliver looped data is told to stop
          // instead of running on for gigabytes.
          delivered += n;
          return delivered < (1u << 20);
        },
        &error));
    EXPECT_EQ(error, c.error);
    // Nothing arrived, not even the sound first cluster: the chain is checked before data is
    // handed out.
    EXPECT_EQ(delivered, 0u);
  }
}

TEST_F(FatImageTest, UnsafeNamesAreRefused) {
  ASSERT_TRUE(test::build_card_image(dir_, image_, {{"ab.txt", "x"}}));
  const std::string bytes = test::card_fixture_read_at(image_, 0, 4 << 20);
  const size_t entry = test::find_short_entry(bytes, "AB      TXT");
  ASSERT_NE(entry, std::string::npos);
  // The case bits at byte 12 survive the poke, hence the lower-case names in the messages. The
  // literal with \x01 is split because the following B would be read as another hex digit.
  const struct {
    std::string name11, shown;
  } cases[] = {{"A/B     TXT", "a/b.txt"}, {"A\\B     TXT", "a\\b.txt"}, {std::string("A\x01" "B     TXT", 11), "a\x01" "b.txt"}};
  for (const auto& c : cases) {
    ASSERT_TRUE(test::card_fixture_poke(image_, entry, c.name11));
    FatImage image;
    EXPECT_EQ(open_error(image), "недопустимое имя в образе: «" + c.shown + "»");
  }
}

TEST_F(FatImageTest, BootSectorChecks) {
  ASSERT_TRUE(test::build_card_image(dir_, image_, {{"x", "x"}}, false));
  // On a bare volume the boot sector is at offset 0, so these are plain field offsets. Sizes are
  // little-endian: 00 01 is 256 and 00 20 is 8192. The tar case leaves a valid FAT32 sector around
  // the mark, so the archive check has to come first.
  const struct {
    const char* what;
    uint64_t offset;
    std::string bytes;
    std::string error;
  } cases[] = {
      {"256 bytes per sector", 11, std::string("\x00\x01", 2), "загрузочный сектор FAT32 повреждён"},
      {"8192 bytes per sector", 11, std::string("\x00\x20", 2), "загрузочный сектор FAT32 повреждён"},
      {"no sectors per cluster", 13, std::string(1, '\0'), "загрузочный сектор FAT32 повреждён"},
      {"no FAT32 mark", 82, "FAT16   ", "в образе нет раздела FAT32"},
      {"no boot signature", 510, std::string("\0\0", 2), "в образе нет загрузочной записи — это не образ флешки коробки"},
      {"tar header", 257, "ustar", "это архив файлов (.tar.gz), а не образ диска — выберите файл kelvane-stagebox-<версия>.img.gz"},
  };
  // Restored before each poke, so a case carries its own damage alone.
  const std::string original = test::card_fixture_read_at(image_, 0, 512);
  for (const auto& c : cases) {
    ASSERT_TRUE(test::card_fixture_poke(image_, 0, original));
    ASSERT_TRUE(test::card_fixture_poke(image_, c.offset, c.bytes));
    FatImage image;
    EXPECT_EQ(open_error(image), c.error) << c.what;
  }
  ASSERT_TRUE(test::card_fixture_poke(image_, 0, original));
  // Without the FAT32 mark the sector no longer passes for a bare volume, and the partition table
  // is consulted.
  ASSERT_TRUE(test::card_fixture_poke(image_, 82, "NOTFAT  "));
  // Offset 450 is byte 4 of the first MBR entry: type 0x0C, three unused bytes, then the start
  // sector 0x0FFFFFFF, about 128 GiB into a 40 MiB image.
  ASSERT_TRUE(test::card_fixture_poke(image_, 450, std::string("\x0C\0\0\0\xff\xff\xff\x0f", 8)));
  FatImage outside;
  EXPECT_EQ(open_error(outside), "раздел за пределами образа");
}

}  // namespace
}  // namespace kel::driver::flash
