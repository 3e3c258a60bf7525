/*
 * Checks the store's settings, enable switch, listing and package comparison against real files:
 * each test fills its own fixture with installed packages, calls the store, then compares the
 * returned values and messages with what lies on disk. Several tests damage or move files by hand
 * between calls to reach states that a normal install does not leave. Steps inside a test build on
 * each other, since a refused call is expected to leave the result of the last successful one in
 * place.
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
using kel::test::write_file;

using kel::test::kId;
using kel::test::path_exists;
using kel::test::file_mode;


TEST(ModuleStoreSetConfigTest, StoresTheCompactObjectWithinTheLimit) {
  StoreFixture f;
  ASSERT_TRUE(f.install(f.package(kId, "1.0.0")).ok);
  ModuleStore store = f.store();
  const std::string config = f.root() + "/" + kId + "/config.json";
  struct Case {
    const char* name;
    std::string text;
    std::string error;   // empty: stored
    std::string stored;  // what config.json holds afterwards
  };
  // The wrapping {"k":" and "} take 6 + 2 = 8 bytes, so the text is exactly 16384 bytes long. The
  // newline added on storing is not counted: the file has 16385.
  const std::string exact = "{\"k\":\"" + std::string(16384 - 8, 'v') + "\"}";
  // The rows run in order on one module, so a refused row expects the text stored before it. The
  // extra space in "one byte over" would vanish in the compact form, so its refusal shows that the
  // limit applies to the text as given. Stored members are sorted by name, and non-ASCII text
  // stays as raw UTF-8.
  const Case cases[] = {
      {"members normalised", "{\"b\": 2, \"a\": \"\xc3\xa9\"}", "", "{\"a\":\"\xc3\xa9\",\"b\":2}\n"},
      {"exactly the limit", exact, "", exact + "\n"},
      {"one byte over", exact + " ", "настройки модуля больше 16384 байт", exact + "\n"},
      {"array", "[]", "настройки модуля должны быть JSON-объектом", exact + "\n"},
      {"trailing text", "{} x", "настройки модуля должны быть JSON-объектом", exact + "\n"},
      {"empty object", "{ }", "", "{}\n"},
  };
  // Under this mask a plainly created file would get 0600 instead of 0644, so the mode check
  // passes only if the store sets the mode itself. The loop uses EXPECT, not ASSERT, so that a
  // failure cannot leave the test before the mask is restored.
  const mode_t old_mask = ::umask(077);
  for (const Case& c : cases) {
    std::string error;
    EXPECT_EQ(store.set_config(kId, c.text, &error), c.error.empty()) << c.name;
    EXPECT_EQ(error, c.error) << c.name;
    EXPECT_EQ(read_file(config), c.stored) << c.name;
    EXPECT_EQ(file_mode(config), 0644u) << c.name;
  }
  ::umask(old_mask);
  std::string error;
  ASSERT_TRUE(store.set_config(kId, "{\"b\":1,\"a\":[1.5,null]}", &error));
  std::string text;
  ASSERT_TRUE(store.get_config(kId, text, &error));
  // The newline that ends the stored file is not part of the returned text.
  EXPECT_EQ(text, "{\"a\":[1.5,null],\"b\":1}");
  EXPECT_FALSE(std::filesystem::exists(f.root() + "/.staging/" + kId + ".config.tmp"));
}

TEST(ModuleStoreSetConfigTest, RefusesModulesThatAreNotInstalled) {
  StoreFixture f;
  ModuleStore store = f.store();
  std::string error;
  // A malformed id gets its own message, while a well-formed one without a package is reported as
  // not installed, by the switch as well as by set_config.
  EXPECT_FALSE(store.set_config("Bad.id", "{}", &error));
  EXPECT_EQ(error, "недопустимый идентификатор модуля «Bad.id»");
  EXPECT_FALSE(store.set_config(kId, "{}", &error));
  EXPECT_EQ(error, "модуль org.example.eq не установлен");
  EXPECT_FALSE(store.set_enabled(kId, false, &error));
  EXPECT_EQ(error, "модуль org.example.eq не установлен");
  // An interrupted swap is repaired first, so the module counts as installed.
  ASSERT_TRUE(f.install(f.package(kId, "1.0.0")).ok);
  const std::string dir = f.root() + "/" + kId;
  // This is the state an install leaves when it stops between its two renames: the old package is
  // in previous and current is missing.
  std::filesystem::rename(dir + "/current.kelmod", dir + "/previous.kelmod");
  EXPECT_TRUE(store.set_config(kId, "{}", &error)) << error;
  EXPECT_TRUE(std::filesystem::exists(dir + "/current.kelmod"));
}

TEST(ModuleStoreSetEnabledTest, SwitchKeepsOtherMembers) {
  StoreFixture f;
  ASSERT_TRUE(f.install(f.package(kId, "1.0.0")).ok);
  ModuleStore store = f.store();
  const std::string config = f.root() + "/" + kId + "/config.json";
  std::string error;
  ASSERT_TRUE(store.set_enabled(kId, true, &error)) << error;
  // Enabling a module that had no settings still writes an empty object.
  EXPECT_EQ(read_file(config), "{}\n");
  ASSERT_TRUE(store.set_config(kId, "{\"gain\":3,\"_disabled_reason\":\"x\"}", &error));
  ASSERT_TRUE(store.set_enabled(kId, false, &error)) << error;
  EXPECT_FALSE(store.is_enabled(kId));
  // Disabling adds one member and leaves the rest, including _disabled_reason. Enabling below
  // removes that member again rather than storing false.
  EXPECT_EQ(read_file(config), "{\"_disabled_reason\":\"x\",\"_user_disabled\":true,\"gain\":3}\n");
  ASSERT_TRUE(store.set_enabled(kId, true, &error)) << error;
  EXPECT_TRUE(store.is_enabled(kId));
  EXPECT_EQ(read_file(config), "{\"_disabled_reason\":\"x\",\"gain\":3}\n");
  // A damaged file blocks the switch until set_config replaces it.
  ASSERT_TRUE(write_file(config, "{"));
  // The switch has to read the old object to keep its other members, so with unreadable settings
  // it refuses instead of writing a new file over them.
  EXPECT_FALSE(store.set_enabled(kId, false, &error));
  EXPECT_EQ(error, "файл настроек org.example.eq повреждён");
}

TEST(ModuleStoreListTest, ListsValidModuleFoldersInByteOrder) {
  StoreFixture f;
  ModuleStore store = f.store();
  // b.x is installed first, so the expected a.y, b.x order cannot come from the order of
  // installation.
  for (const char* id : {"b.x", "a.y"}) ASSERT_TRUE(f.install(f.package(id, "1.0.0")).ok);
  ASSERT_TRUE(f.install(f.package("a.y", "2.0.0")).ok);
  // Upper.case holds a good package but its name is not a valid id; c.z is a file, not a folder;
  // d.empty has no package. All three are left out of the list.
  std::filesystem::create_directories(f.root() + "/Upper.case");
  std::filesystem::copy_file(f.package("b.x", "1.0.0"), f.root() + "/Upper.case/current.kelmod");
  ASSERT_TRUE(write_file(f.root() + "/c.z", "a file"));
  std::filesystem::create_directories(f.root() + "/d.empty");
  // Another module's package in a folder.
  std::filesystem::create_directories(f.root() + "/e.w");
  std::filesystem::copy_file(f.package("b.x", "1.0.0"), f.root() + "/e.w/current.kelmod");
  std::filesystem::create_directories(f.root() + "/.staging/leftover");
  std::string error;
  ASSERT_TRUE(store.set_enabled("b.x", false, &error));

  const std::vector<InstalledModule> listed = store.list();
  ASSERT_EQ(listed.size(), 3u);
  EXPECT_EQ(listed[0].id, "a.y");
  EXPECT_TRUE(listed[0].valid);
  EXPECT_EQ(listed[0].version, "2.0.0");
  EXPECT_EQ(listed[0].previous_version, "1.0.0");
  EXPECT_EQ(listed[0].previous_signer, "builder");
  EXPECT_EQ(listed[0].name, "a.y module");
  EXPECT_TRUE(listed[0].enabled);
  EXPECT_EQ(listed[1].id, "b.x");
  EXPECT_TRUE(listed[1].valid);
  EXPECT_FALSE(listed[1].enabled);
  EXPECT_EQ(listed[1].previous_version, "");
  // The entry carries the folder's name, not the id in the package, and its version stays blank,
  // so the mismatch is shown to the user rather than hidden.
  EXPECT_EQ(listed[2].id, "e.w");
  EXPECT_FALSE(listed[2].valid);
  EXPECT_EQ(listed[2].error, "в каталоге e.w лежит пакет модуля b.x");
  EXPECT_EQ(listed[2].version, "");
  EXPECT_FALSE(std::filesystem::exists(f.root() + "/.staging/leftover"));
  EXPECT_TRUE(std::filesystem::exists(f.root() + "/.staging"));
}

TEST(ModuleStoreListTest, DamagedPackagesAreReportedNotDropped) {
  StoreFixture f;
  ASSERT_TRUE(f.install(f.package(kId, "1.0.0")).ok);
  ASSERT_TRUE(f.install(f.package(kId, "1.1.0")).ok);
  // Damage to the previous package costs only the way back: the module stays valid and the
  // previous version is shown as blank.
  ASSERT_TRUE(write_file(f.root() + "/" + kId + "/previous.kelmod", "junk"));
  std::vector<InstalledModule> listed = f.store().list();
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_TRUE(listed[0].valid);
  EXPECT_EQ(listed[0].previous_version, "");
  // Now neither package is readable, yet the module keeps its entry, marked invalid and with a
  // reason.
  ASSERT_TRUE(write_file(f.root() + "/" + kId + "/current.kelmod", "junk"));
  listed = f.store().list();
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_FALSE(listed[0].valid);
  EXPECT_FALSE(listed[0].error.empty());
}

TEST(ModuleStoreMatchesCurrentTest, ComparesFileListsWithoutWriting) {
  StoreFixture f;
  const std::string installed = f.package(kId, "1.0.0");
  ASSERT_TRUE(f.install(installed).ok);
  ModuleStore store = f.store();
  std::string error;
  // Disabling the installed module gives the enabled check below something to tell apart: false
  // for this id, true for the one that is not installed.
  ASSERT_TRUE(store.set_enabled(kId, false, &error));
  TestModule resigned;
  resigned.signer = "other";
  struct Case {
    const char* name;
    std::string path;
    bool matches;
  };
  // The gzip-wrapped file has different bytes but the same content, so it matches. The re-signed
  // one differs only in its signer, and that is enough for a mismatch.
  const Case cases[] = {
      {"same package", installed, true},
      {"same package gzip-wrapped", [&] {
         TestModule g;
         g.gzip = true;
         return f.package(g, "-gz");
       }(), true},
      {"other version", f.package(kId, "1.1.0"), false},
      {"other signer", f.package(resigned), false},
      {"not installed", f.package("org.example.none", "1.0.0"), false},
  };
  // Removed here so that the last check can prove that no comparison, successful or failed,
  // creates it again.
  std::filesystem::remove_all(f.root() + "/.staging");
  for (const Case& c : cases) {
    // Starting from the opposite value makes a call that forgets to set the result fail. A
    // mismatch is an answer, not an error, so the call itself still returns true.
    bool matches = !c.matches;
    InstalledModule info;
    EXPECT_TRUE(store.matches_current(c.path, matches, info, &error)) << c.name << error;
    EXPECT_EQ(matches, c.matches) << c.name;
    EXPECT_TRUE(info.valid) << c.name;
    EXPECT_EQ(info.enabled, info.id != kId) << c.name;
  }
  ASSERT_TRUE(write_file(f.file("junk.kelmod"), "junk"));
  bool matches = true;
  InstalledModule info;
  info.id = "untouched";
  EXPECT_FALSE(store.matches_current(f.file("junk.kelmod"), matches, info, &error));
  // An unreadable package makes the call fail and leaves both outputs as they were, so a caller
  // must check the return value before using them.
  EXPECT_TRUE(matches);
  EXPECT_EQ(info.id, "untouched");
  EXPECT_FALSE(std::filesystem::exists(f.root() + "/.staging"));
}

}  // namespace
}  // namespace kel::modules
