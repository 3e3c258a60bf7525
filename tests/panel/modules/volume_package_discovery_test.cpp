/*
 * Runs the package listing for a mounted volume against real files in a temporary directory,
 * checking which entries count as packages, how they are named and sorted, and how many are kept.
 * The listing tests fill a tree through VolumeFolder, pass its root to list_volume_packages and
 * compare names or paths. The last two tests touch no disk: they feed literals to the two checks
 * that recognise a package, one by its leading bytes and one by its extension.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "panel/modules/volume_package_discovery.h"
#include "tests/modules/support/module_package_writer.h"
#include "tests/support/temp_dir.h"

namespace volume_package_discovery_test {

using kel::driver::modules::list_volume_packages;
using kel::driver::modules::VolumePackage;

// The root is a "vol" directory that does not exist until package() or text() writes a first file,
// because those helpers create the parent folders. A test that links or makes a pipe directly must
// therefore write something first.
class VolumeFolder {
 public:
  std::string root() const { return dir_.file("vol"); }
  std::string path(const std::string& name) const { return root() + "/" + name; }
  void package(const std::string& name, bool gzip = false) const {
    std::filesystem::create_directories(std::filesystem::path(path(name)).parent_path());
    kel::test::TestModule m;
    m.gzip = gzip;
    // ASSERT_TRUE leaves just this helper on failure. The calling test is marked failed but
    // carries on with its next line.
    ASSERT_TRUE(kel::test::write_module_package(path(name), m));
  }
  void text(const std::string& name, const std::string& content) const {
    std::filesystem::create_directories(std::filesystem::path(path(name)).parent_path());
    ASSERT_TRUE(kel::test::write_file(path(name), content));
  }
  std::vector<std::string> names(const std::string& mount) const {
    std::vector<std::string> out;
    for (const VolumePackage& p : list_volume_packages(mount)) out.push_back(p.name);
    return out;
  }
  std::vector<std::string> names() const { return names(root()); }

 private:
  kel::test::TempDir dir_;
};

using Names = std::vector<std::string>;

// A bare name belongs to the root file first. The sub folder's a.kelmod clashes with it and is
// listed as "kelvane-modules/a.kelmod", while b.KELMOD has no twin and stays bare. Sorting uses
// the final names, so 'b' comes before 'k'. The path shows the real location in both cases.
TEST(VolumePackageDiscovery, RepeatedNamesInTheSubFolderCarryItsPrefix) {
  VolumeFolder v;
  v.package("a.kelmod");
  v.package("kelvane-modules/a.kelmod");
  v.package("kelvane-modules/b.KELMOD");
  const std::vector<VolumePackage> found = list_volume_packages(v.root());
  ASSERT_EQ(found.size(), 3u);
  EXPECT_EQ(found[0].name, "a.kelmod");
  EXPECT_EQ(found[0].path, v.path("a.kelmod"));
  EXPECT_EQ(found[1].name, "b.KELMOD");
  EXPECT_EQ(found[1].path, v.path("kelvane-modules/b.KELMOD"));
  EXPECT_EQ(found[2].name, "kelvane-modules/a.kelmod");
  EXPECT_EQ(found[2].path, v.path("kelvane-modules/a.kelmod"));
  // A trailing separator on the mount gives the same paths.
  EXPECT_EQ(list_volume_packages(v.root() + "/")[0].path, v.path("a.kelmod"));
}

TEST(VolumePackageDiscovery, PackagesWithoutTheExtensionAreFoundByTheirLayout) {
  VolumeFolder v;
  v.package("pack.tar.gz", true);
  v.package("plain.tar");
  v.text("readme.txt", "not a package\n");
  // Starts with the gzip magic, so has_package_head accepts it, yet it must not be listed:
  // matching leading bytes alone do not make a file a package.
  v.text("fake.gz", std::string("\x1f\x8b", 2) + std::string(600, 'x'));
  v.text("empty", "");
  EXPECT_EQ(v.names(), (Names{"pack.tar.gz", "plain.tar"}));
}

// The links point at a valid package and .x.kelmod is one itself, so they are left out for their
// kind or leading dot, not for their content. If the pipe were opened plainly, this test would
// hang instead of failing.
TEST(VolumePackageDiscovery, LinksFoldersHiddenFilesAndFifosAreSkipped) {
  VolumeFolder v;
  v.package("real.kelmod");
  ASSERT_EQ(::symlink(v.path("real.kelmod").c_str(), v.path("x.kelmod").c_str()), 0);
  ASSERT_EQ(::symlink(v.path("real.kelmod").c_str(), v.path("link-no-ext").c_str()), 0);
  std::filesystem::create_directories(v.path("y.kelmod"));
  v.package(".x.kelmod");
  ASSERT_EQ(::mkfifo(v.path("pipe").c_str(), 0600), 0);  // would block a plain open for reading
  EXPECT_EQ(v.names(), (Names{"real.kelmod"}));
}

TEST(VolumePackageDiscovery, KeepsTheSixtyFourSmallestNames) {
  VolumeFolder v;
  // Files are created from m69 down to m00, so keeping the first 64 created would end up with the
  // wrong set. Two-digit padding makes byte order equal numeric order, which leaves m00 to m63.
  for (int i = 0; i < 70; ++i) {
    char name[32];
    std::snprintf(name, sizeof name, "m%02d.kelmod", 69 - i);
    v.text(name, "named as a package: not opened");
  }
  const Names names = v.names();
  ASSERT_EQ(names.size(), 64u);
  EXPECT_EQ(names.front(), "m00.kelmod");
  EXPECT_EQ(names.back(), "m63.kelmod");
}

TEST(VolumePackageDiscovery, MissingOrUnusableMountsGiveNothing) {
  VolumeFolder v;
  v.package("only.kelmod");
  EXPECT_EQ(v.names(), (Names{"only.kelmod"}));  // no kelvane-modules folder: the second pass is skipped
  // Three unusable mounts follow: an empty path, a missing directory and a regular file. The
  // result is an empty list, with no exception reaching the test.
  EXPECT_TRUE(v.names("").empty());
  EXPECT_TRUE(v.names(v.root() + "/missing").empty());
  EXPECT_TRUE(v.names(v.path("only.kelmod")).empty());
}

// The accented name starts with byte 0xC3, which is 195 unsigned but -61 as a signed char, and a
// signed comparison would put it first. "a.kelmod" precedes "ab.kelmod" because '.' (46) is below
// 'b' (98).
TEST(VolumePackageDiscovery, SortsByUnsignedBytes) {
  VolumeFolder v;
  for (const char* name : {"b.kelmod", "\xc3\xa9.kelmod", "B.kelmod", "a.kelmod", "ab.kelmod"}) v.text(name, "x");
  EXPECT_EQ(v.names(), (Names{"B.kelmod", "a.kelmod", "ab.kelmod", "b.kelmod", "\xc3\xa9.kelmod"}));
}

TEST(VolumePackageDiscovery, FirstLookAtAFileHead) {
  struct Case {
    const char* what;
    std::string head;
    bool package;
  };
  // A zero-filled 512-byte block with the magic at offsets 257 to 261. The 511-byte copy still
  // holds the magic but is refused for its length, and changing offset 261 spoils the last letter.
  std::string ustar(512, '\0');
  ustar.replace(257, 5, "ustar");
  std::string short_ustar = ustar.substr(0, 511);
  std::string other_magic = ustar;
  other_magic[261] = 'x';
  const Case cases[] = {
      {"empty", "", false},
      {"one gzip byte", "\x1f", false},
      {"gzip magic", "\x1f\x8b", true},
      {"gzip magic reversed", "\x8b\x1f", false},
      {"ustar header", ustar, true},
      {"ustar header cut short", short_ustar, false},
      {"other magic", other_magic, false},
      {"text", std::string(600, 'a'), false},
  };
  for (const Case& c : cases)
    EXPECT_EQ(
        kel::driver::modules::has_package_head(reinterpret_cast<const unsigned char*>(c.head.data()), c.head.size()),
        c.package)
        << c.what;
}

// The dot is part of the match, so "kelmod" fails while a bare ".kelmod" passes. Hidden files are
// dropped by the listing, not by this check.
TEST(VolumePackageDiscovery, ExtensionIgnoresLetterCaseOnly) {
  struct Case {
    const char* name;
    bool package;
  };
  const Case cases[] = {{"a.kelmod", true}, {"a.KelMod", true},         {".kelmod", true},
                        {"a.kelmo", false}, {"a.kelmodx", false},       {"a.kelmod.txt", false},
                        {"kelmod", false},  {"a.k\xc3\xa9lmod", false}, {"", false}};
  for (const Case& c : cases) EXPECT_EQ(kel::driver::modules::has_package_extension(c.name), c.package) << c.name;
}

}  // namespace volume_package_discovery_test
