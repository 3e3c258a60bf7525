/*
 * Checks how the store turns an installed package into a runnable folder: which members it selects
 * for the node, the modes it gives them, and what it does with an older folder, a damaged package
 * or a bad configuration. Most tests install the four-part package built by box_and_mixer and
 * unpack it into a folder named run, where the module gets a subfolder named after its id.
 * Unpacking tries current.kelmod first and previous.kelmod next, and reports the version it took.
 * The umask belongs to the whole process, so a test that changes it has to put it back.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>

#include "modules/module_store.h"
#include "tests/modules/support/store_fixture.h"

namespace kel::modules {
namespace {

using kel::test::read_file;
using kel::test::StoreFixture;
using kel::test::TestModule;
using kel::test::TestPart;
using kel::test::write_file;

using kel::test::kId;
using kel::test::path_exists;
using kel::test::file_mode;



// Has one part for each of the four nodes, so a store set up for some of them must leave others
// out. The preset's file name contains the version, which lets a test tell from the unpacked files
// alone which package they came from.
TestModule box_and_mixer(const std::string& version) {
  TestModule m;
  m.version = version;
  m.parts = {TestPart{"box", "protocol", "parts/box/bin/run", "linux-arm64"},
             TestPart{"mixer", "dsp", "parts/mix/eq.so", "macos-x86_64"},
             TestPart{"mcp", "mcp-tools", "parts/tools/serve", "macos-x86_64"},
             TestPart{"ui", "skin", "parts/skin/index.html"}};
  m.extra = {{"parts/mix/presets/" + version + ".json", "{}"}, {"README", "top level"}};
  return m;
}

TEST(ModuleStoreUnpackTest, UnpacksThisNodesPartsWithTheirModes) {
  // Modes must not depend on the caller's umask. Under 077 a plain create would turn 0755 into
  // 0700 and 0644 into 0600.
  for (mode_t mask : {mode_t(0), mode_t(077)}) {
    SCOPED_TRACE(mask);
    StoreFixture f;
    ASSERT_TRUE(f.install(f.package(box_and_mixer("1.0.0"))).ok);
    const std::string out = f.file("run");
    std::string version;
    std::string error;
    // The old umask is restored right after the call and before the assertion, because a failed
    // ASSERT returns from the test and would leave the mask set for the tests that follow.
    const mode_t old = ::umask(mask);
    const bool ok = f.store().unpack(kId, out, version, &error);
    ::umask(old);
    ASSERT_TRUE(ok) << error;
    EXPECT_EQ(version, "1.0.0");
    const std::string dir = out + "/" + kId;
    EXPECT_TRUE(path_exists(dir + "/module.json"));
    // Left out are the box part, which is for another node, the top-level README, which lies in no
    // part, and the checksum list. No config.json appears because none is stored.
    EXPECT_FALSE(path_exists(dir + "/parts/box"));
    EXPECT_FALSE(path_exists(dir + "/README"));
    EXPECT_FALSE(path_exists(dir + "/MANIFEST.sha256"));
    EXPECT_FALSE(path_exists(dir + "/config.json"));
    // Being a part's entry does not make a file executable: the tool server is a program and gets
    // 0755, while the dsp entry eq.so is a library to be loaded and stays at 0644.
    EXPECT_EQ(file_mode(dir + "/parts/tools/serve"), 0755u);
    EXPECT_EQ(file_mode(dir + "/parts/mix/eq.so"), 0644u);
    EXPECT_EQ(file_mode(dir + "/parts/mix/presets/1.0.0.json"), 0644u);
    EXPECT_EQ(file_mode(dir + "/parts/skin/index.html"), 0644u);
    EXPECT_EQ(file_mode(dir + "/module.json"), 0644u);
  }
}

// The same package on a store set up as a box node on linux-arm64. The selection turns round: the
// box program is unpacked and executable, and the mixer folder is absent.
TEST(ModuleStoreUnpackTest, BoxNodeEntryIsExecutable) {
  StoreFixture f;
  kel::modules::StoreConfig config = f.config();
  config.nodes = {Node::box};
  config.platform = "linux-arm64";
  ModuleStore box_store(config);
  InstallOutcome outcome;
  InstalledModule info;
  std::string error;
  ASSERT_TRUE(box_store.install(f.package(box_and_mixer("1.0.0")), outcome, info, &error, false)) << error;
  std::string version;
  ASSERT_TRUE(box_store.unpack(kId, f.file("run"), version, &error)) << error;
  EXPECT_EQ(file_mode(f.file("run/") + kId + "/parts/box/bin/run"), 0755u);
  EXPECT_FALSE(path_exists(f.file("run/") + kId + "/parts/mix"));
}

// An unpack replaces the module's folder as a whole. Writing over the old one would leave
// 1.0.0.json beside 1.1.0.json, and the module would see a preset of a version no longer running.
TEST(ModuleStoreUnpackTest, SecondUnpackReplacesTheFirstCleanly) {
  StoreFixture f;
  ModuleStore store = f.store();
  ASSERT_TRUE(f.install(f.package(box_and_mixer("1.0.0"))).ok);
  const std::string out = f.file("run");
  std::string version;
  std::string error;
  ASSERT_TRUE(store.unpack(kId, out, version, &error)) << error;
  ASSERT_TRUE(f.install(f.package(box_and_mixer("1.1.0"))).ok);
  // Leftovers of an earlier crash are cleared as well.
  std::filesystem::create_directories(out + "/.org.example.eq.unpack/stale");
  ASSERT_TRUE(store.unpack(kId, out, version, &error)) << error;
  EXPECT_EQ(version, "1.1.0");
  EXPECT_FALSE(path_exists(out + "/" + kId + "/parts/mix/presets/1.0.0.json"));
  EXPECT_TRUE(path_exists(out + "/" + kId + "/parts/mix/presets/1.1.0.json"));
  EXPECT_FALSE(path_exists(out + "/.org.example.eq.unpack"));
  EXPECT_FALSE(path_exists(out + "/.org.example.eq.old"));
}

// When the current package does not verify, the previous one is unpacked instead and the call
// succeeds. The caller learns of it through version, which names what was really unpacked.
TEST(ModuleStoreUnpackTest, DamagedCurrentFallsBackToPrevious) {
  StoreFixture f;
  ASSERT_TRUE(f.install(f.package(box_and_mixer("1.0.0"))).ok);
  ASSERT_TRUE(f.install(f.package(box_and_mixer("1.1.0"))).ok);
  ASSERT_TRUE(write_file(f.root() + "/" + kId + "/current.kelmod", "junk"));
  std::string version;
  std::string error;
  ASSERT_TRUE(f.store().unpack(kId, f.file("run"), version, &error)) << error;
  EXPECT_EQ(version, "1.0.0");
  EXPECT_TRUE(path_exists(f.file("run/") + kId + "/parts/mix/presets/1.0.0.json"));
}

// Goes from the earliest failure to the latest: invalid identifier, no package, one unusable
// package, two unusable packages. The last two list each package tried with its own reason, joined
// by a semicolon.
TEST(ModuleStoreUnpackTest, FailuresNameEachCandidate) {
  StoreFixture f;
  ModuleStore store = f.store();
  std::string version = "untouched";
  std::string error;
  EXPECT_FALSE(store.unpack("Bad", f.file("run"), version, &error));
  EXPECT_EQ(error, "недопустимый идентификатор модуля «Bad»");
  EXPECT_FALSE(store.unpack(kId, f.file("run"), version, &error));
  EXPECT_EQ(error, "модуль org.example.eq не установлен");

  // The only package has no part for this node (placed by hand: install would not take it).
  TestModule box_only;
  box_only.parts = {TestPart{"box", "protocol", "parts/box/bin/run", "linux-arm64"}};
  std::filesystem::create_directories(f.root() + "/" + kId);
  std::filesystem::copy_file(f.package(box_only), f.root() + "/" + kId + "/current.kelmod");
  EXPECT_FALSE(store.unpack(kId, f.file("run"), version, &error));
  EXPECT_EQ(error, "модуль org.example.eq не распакован: current.kelmod: нет частей для этого узла");

  // A damaged current package and a previous one of another module.
  ASSERT_TRUE(write_file(f.root() + "/" + kId + "/current.kelmod", std::string(1024, '\0')));
  std::filesystem::copy_file(f.package("org.example.other", "1.0.0"), f.root() + "/" + kId + "/previous.kelmod");
  EXPECT_FALSE(store.unpack(kId, f.file("run"), version, &error));
  std::string current_error;
  Package ignored;
  // Asks the store for the verifier's own reason, so the expected text below follows that message
  // instead of repeating it. The previous package is valid in itself and is refused only because
  // its id differs from the folder's.
  ASSERT_FALSE(store.check_package(f.root() + "/" + kId + "/current.kelmod", ignored, &current_error));
  EXPECT_EQ(error, "модуль org.example.eq не распакован: current.kelmod: " + current_error +
                       "; previous.kelmod: в каталоге лежит пакет модуля org.example.other");
  // After all the failures version keeps the caller's value and no module folder has been created.
  EXPECT_EQ(version, "untouched");
  EXPECT_FALSE(path_exists(f.file("run/") + kId));
}

// The stored configuration is written into the unpacked folder in compact, sorted form without a
// trailing newline. One that is empty, not an object or too large is left out, and the unpack
// still succeeds.
TEST(ModuleStoreUnpackTest, CopiesTheConfigurationCompactly) {
  StoreFixture f;
  ASSERT_TRUE(f.install(f.package(box_and_mixer("1.0.0"))).ok);
  ModuleStore store = f.store();
  const std::string stored = f.root() + "/" + kId + "/config.json";
  const std::string copied = f.file("run/") + kId + "/config.json";
  struct Case {
    const char* name;
    std::string file;  // "-": no config.json
    std::string copy;  // "-": none copied
  };
  // An empty string means a file of zero bytes, which differs from having no file, hence the dash.
  // The last case has 16392 bytes, eight over the 16384 that get_config accepts.
  const Case cases[] = {
      {"members b then a", "{ \"b\": 1, \"a\": 2 }\n", "{\"a\":2,\"b\":1}"},
      {"no configuration", "-", "-"},
      {"empty file", "", "-"},
      {"array", "[1]", "-"},
      {"too large", "{\"k\":\"" + std::string(16384, 'v') + "\"}", "-"},
  };
  const mode_t old = ::umask(077);
  for (const Case& c : cases) {
    std::filesystem::remove(stored);
    if (c.file != "-") {
      ASSERT_TRUE(write_file(stored, c.file));
    }
    std::string version;
    std::string error;
    // All cases unpack into the same place, so the copy left by the first case must be gone after
    // the second, which has no configuration.
    ASSERT_TRUE(store.unpack(kId, f.file("run"), version, &error)) << c.name << error;
    if (c.copy == "-") {
      EXPECT_FALSE(path_exists(copied)) << c.name;
    } else {
      EXPECT_EQ(read_file(copied), c.copy) << c.name;
      EXPECT_EQ(file_mode(copied), 0644u) << c.name;
    }
  }
  ::umask(old);
}

}  // namespace
}  // namespace kel::modules
