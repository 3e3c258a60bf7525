// The box update payload: ustar headers byte for byte, the entry order and fillers, and what GNU
// tar makes of it.
#include "panel/flash/box_payload.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdio>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "crypto/sha256.h"
#include "panel/flash/box_update_job.h"
#include "tests/panel/flash/card_image_fixture.h"
#include "tests/support/temp_dir.h"
#include "tests/support/tool_run.h"

namespace kel::driver::flash::payload_test {
namespace {

using Files = std::map<std::string, std::string>;

std::string sha_text(const std::string& s) { return sha256_hex(std::vector<uint8_t>(s.begin(), s.end())); }

// Collects what a sink is handed, call by call.
struct Collected {
  std::string bytes;
  std::vector<size_t> calls;
  PayloadSink sink() {
    return [this](const uint8_t* d, size_t n) {
      bytes.append(reinterpret_cast<const char*>(d), n);
      calls.push_back(n);
      return true;
    };
  }
};

// The header the format table describes, built field by field here.
std::string expected_header(const std::string& prefix, const std::string& name, uint64_t size, bool dir) {
  // Starting from 512 zero bytes leaves each field's terminator and unused tail as NUL. Each
  // replace below swaps in text of equal length, so the offsets stay put.
  std::string h(512, '\0');
  h.replace(0, name.size(), name);
  h.replace(100, 7, dir ? "0000755" : "0000644");
  h.replace(108, 7, "0000000");
  h.replace(116, 7, "0000000");
  char octal[16];
  // Eleven octal digits with leading zeros: a size of 513 becomes 00000001001, and the twelfth
  // byte of the field stays NUL.
  std::snprintf(octal, sizeof octal, "%011llo", static_cast<unsigned long long>(size));
  h.replace(124, 11, octal);
  h.replace(136, 11, "00000000000");
  h[156] = dir ? '5' : '0';
  h.replace(257, 5, "ustar");
  h.replace(263, 2, "00");
  h.replace(265, 4, "root");
  h.replace(297, 4, "root");
  h.replace(345, prefix.size(), prefix);
  // The checksum is taken with its own eight bytes counted as spaces, so they must be filled in
  // before the sum and overwritten only after it.
  h.replace(148, 8, "        ");
  unsigned sum = 0;
  // Bytes are added as unsigned values; a plain char may be signed, and a path byte above 127
  // would then lower the sum.
  for (const char c : h) sum += static_cast<unsigned char>(c);
  std::snprintf(octal, sizeof octal, "%06o", sum);
  h.replace(148, 6, octal);
  h[154] = '\0';
  h[155] = ' ';
  return h;
}

std::string zeros(size_t n) { return std::string(n, '\0'); }

// A path of up to 100 bytes goes whole into the name field. A longer one must be cut at a slash,
// with at most 155 bytes before it and 100 after; the slash itself is not stored, so the 120-byte
// case yields 40 and 79.
TEST(UstarHeader, NameLengthsAndTheSplit) {
  struct Case {
    std::string path;
    bool ok;
    std::string prefix, name;
  };
  const std::string p40(40, 'p');
  const std::string n79(79, 'n');
  const std::vector<Case> cases = {
      {std::string(100, 'a'), true, "", std::string(100, 'a')},
      {p40 + "/" + n79, true, p40, n79},                     // 120 bytes, slash at 40
      {std::string(101, 'a'), false, "", ""},                 // no slash at all
      {"d/" + std::string(101, 'f'), false, "", ""},          // the part after the slash is too long
      {std::string(156, 'q') + "/short", false, "", ""},      // the only slash stands past 155
      {std::string(155, 'q') + "/short", true, std::string(155, 'q'), "short"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path.size());
    Collected got;
    EXPECT_EQ(write_ustar_header(got.sink(), c.path, 5, false), c.ok);
    if (c.ok) {
      EXPECT_EQ(got.bytes, expected_header(c.prefix, c.name, 5, false));
      EXPECT_EQ(got.calls, std::vector<size_t>{512});
    } else {
      // A refused path leaves the sink untouched, so the stream holds no partial header.
      EXPECT_TRUE(got.bytes.empty());
    }
  }
  Collected dir;
  ASSERT_TRUE(write_ustar_header(dir.sink(), "boot/grub", 0, true));
  EXPECT_EQ(dir.bytes, expected_header("", "boot/grub", 0, true));
  Collected refusing;
  EXPECT_FALSE(write_ustar_header([](const uint8_t*, size_t) { return false; }, "a", 1, false));
}

// dir_ is declared before image_, so the opened image is destroyed while the directory object that
// holds card.img still exists.
class BoxPayload : public ::testing::Test {
 protected:
  // Builds and opens an image of a release with these files (the release list added here).
  void load(Files files) {
    // The list is finished before it joins the files, since it can't contain its own digest. The
    // map keeps its lines in path order.
    std::string list;
    for (const auto& [path, content] : files) list += sha_text(content) + "  " + path + "\n";
    files[".kel-release/MANIFEST.sha256"] = list;
    files_ = files;
    ASSERT_TRUE(test::build_card_image(dir_, dir_.file("card.img"), files));
    std::string error;
    image_ = std::make_unique<FatImage>();
    ASSERT_TRUE(image_->open(dir_.file("card.img"), &error)) << error;
    ASSERT_TRUE(read_release(*image_, release_, &error)) << error;
  }
  test::TempDir dir_;
  Files files_;
  std::unique_ptr<FatImage> image_;
  ReleaseInfo release_;
};

TEST_F(BoxPayload, TwoFilesOneFolderDeepByteForByteAndAsGnuTarReadsThem) {
  load({{"boot/vmlinuz-lts", std::string(513, 'k')},
        {"boot/initramfs", std::string(512, 'i')},
        {"stagebox.apkovl.tar.gz", "overlay"},
        {"version.json", "{\"release\": \"r1\"}"}});
  const std::vector<std::string> paths = {"boot/initramfs", "boot/vmlinuz-lts"};
  Collected got;
  std::string error;
  ASSERT_TRUE(write_box_payload(*image_, release_, paths, got.sink(), &error)) << error;
  const std::string list = sha_text(files_["boot/initramfs"]) + "  boot/initramfs\n" +
                           sha_text(files_["boot/vmlinuz-lts"]) + "  boot/vmlinuz-lts\n";
  // The list is 164 bytes here (lines of 81 and 83), so 348 zeros complete its block. The boot
  // folder gets its own entry before the files inside it.
  std::string expected = expected_header("", ".kel-payload.sha256", list.size(), false) + list +
                         zeros(512 - list.size() % 512) + expected_header("", "boot", 0, true);
  expected += expected_header("", "boot/initramfs", 512, false) + std::string(512, 'i');  // no filler
  expected += expected_header("", "boot/vmlinuz-lts", 513, false) + std::string(513, 'k') + zeros(511);
  // A tar archive ends with two blocks of zeros, which brings this one to 5120 bytes.
  expected += zeros(1024);
  ASSERT_EQ(got.bytes.size(), expected.size());
  // Compared as a bool, so a mismatch does not print both binary strings.
  EXPECT_TRUE(got.bytes == expected);

  const std::string tar_file = dir_.file("payload.tar");
  ASSERT_TRUE(test::write_file(tar_file, got.bytes));
  ASSERT_EQ(test::run_tool({"tar", "-tf", tar_file}, "", dir_.file("listing")), 0);
  EXPECT_EQ(test::read_file(dir_.file("listing")), ".kel-payload.sha256\nboot\nboot/initramfs\nboot/vmlinuz-lts\n");
  ASSERT_EQ(test::run_tool({"tar", "-tvf", tar_file}, "", dir_.file("verbose")), 0);
  EXPECT_NE(test::read_file(dir_.file("verbose")).find("root/root"), std::string::npos);
  ::mkdir(dir_.file("out").c_str(), 0700);
  ASSERT_EQ(test::run_tool({"tar", "-xf", tar_file, "-C", dir_.file("out")}), 0);
  EXPECT_EQ(test::read_file(dir_.file("out/boot/vmlinuz-lts")), files_["boot/vmlinuz-lts"]);
  EXPECT_EQ(test::read_file(dir_.file("out/boot/initramfs")), files_["boot/initramfs"]);
  EXPECT_EQ(test::read_file(dir_.file("out/.kel-payload.sha256")), list);
}

TEST_F(BoxPayload, ListFilesAreHashedFromTheImageAndBadPathsFailBeforeAnyByte) {
  load({{"boot/vmlinuz-lts", "kernel"}, {"stagebox.apkovl.tar.gz", "overlay"}, {"version.json", "{}"}});
  Collected got;
  std::string error;
  // The release list has no line for itself, so its digest in the payload's list must come from
  // hashing the file in the image.
  ASSERT_TRUE(write_box_payload(*image_, release_, {".kel-release/MANIFEST.sha256"}, got.sink(), &error)) << error;
  const std::string list_line = sha_text(files_[".kel-release/MANIFEST.sha256"]) + "  .kel-release/MANIFEST.sha256\n";
  EXPECT_EQ(got.bytes.substr(512, list_line.size()), list_line);

  struct Case {
    std::string path, error;
  };
  for (const Case& c : std::vector<Case>{{"stagebox/evil", "недопустимый путь в наборе: stagebox/evil"},
                                         {"boot/../../etc/x", "недопустимый путь в наборе: boot/../../etc/x"},
                                         {"boot/missing", "в образе нет boot/missing"}}) {
    Collected nothing;
    // A good path stands before the bad one: the empty output shows that both paths are checked
    // before the first byte is sent.
    EXPECT_FALSE(write_box_payload(*image_, release_, {"version.json", c.path}, nothing.sink(), &error));
    EXPECT_EQ(error, c.error);
    EXPECT_TRUE(nothing.bytes.empty());
  }
  // A sink that stops taking bytes breaks the connection.
  int calls = 0;
  // The sink takes two calls and refuses the third, so the break comes after the payload has
  // begun.
  EXPECT_FALSE(write_box_payload(*image_, release_, {"version.json"},
                                 [&calls](const uint8_t*, size_t) { return ++calls < 3; }, &error));
  EXPECT_EQ(error, "соединение с коробкой оборвалось");
}

TEST(BoxManifest, OnlyWholeLinesWithTheSpaceAtSixtyFourCount) {
  const std::string a(64, 'a'), b(64, 'b');
  // A line counts when it has a space at offset 64; the character after it is not checked ('?'
  // passes) and the path starts at 66. The second boot/x line keeps its carriage return and so
  // becomes a separate key. The line with x at offset 64 and the one with an empty path are
  // dropped, and the last line counts without a line break.
  const std::string text = a + "  boot/x\n" + "short line\n" + a + "x boot/y\n" + b + "  boot/x\r\n" + a + " ?v.json\n" +
                           a + "  \n" + b + "  last";
  const std::map<std::string, std::string> got = parse_box_manifest(text);
  const std::map<std::string, std::string> expected = {{"boot/x\r", b}, {"boot/x", a}, {"v.json", a}, {"last", b}};
  EXPECT_EQ(got, expected);
}

}  // namespace
}  // namespace kel::driver::flash::payload_test
