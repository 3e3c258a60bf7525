/*
 * Exercises the module store on real files and checks what installing, rolling back, removing and
 * configuring a module return and leave on disk. A module's folder, named after its id, holds
 * current.kelmod, previous.kelmod and config.json, while .staging beside it holds transient
 * copies. An install moves the current package to previous, a rollback swaps the two, and
 * config.json survives a rollback but goes with a removal. Stores made by the fixture and its
 * install helper work on the same root, so each test builds up state through both. Error texts are
 * compared whole, so rewording a message in the store means changing it here too.
 */
#include "modules/module_store.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>

#include "modules/build_platform.h"
#include "tests/modules/support/store_fixture.h"

namespace kel::modules {
namespace {

using kel::test::InstallResult;
using kel::test::read_file;
using kel::test::StoreFixture;
using kel::test::TestModule;
using kel::test::TestPart;
using kel::test::write_file;

using kel::test::kId;
using kel::test::path_exists;
using kel::test::file_mode;


// Gives 0 when stat fails, so a missing file compares unequal to an existing one instead of
// aborting the test.
ino_t inode_of(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? st.st_ino : 0;
}

// Only the two architectures below have an expected name; on another one the body is empty and the
// test passes without checking anything.
TEST(BuildPlatformTest, NamesThisBuildsPlatform) {
#if defined(__x86_64__)
  EXPECT_STREQ(build_platform(), "linux-x86_64");
#elif defined(__aarch64__)
  EXPECT_STREQ(build_platform(), "linux-arm64");
#endif
}

// Reinstalling identical bytes must be recognised before any file is moved. Otherwise the package
// would become its own previous version and a later rollback would lead nowhere.
TEST(ModuleStoreInstallTest, SameFileTwiceIsAlreadyInstalledAndChangesNothing) {
  StoreFixture f;
  const std::string pkg = f.package(kId, "1.0.0");
  const InstallResult first = f.install(pkg);
  ASSERT_TRUE(first.ok) << first.error;
  EXPECT_EQ(first.outcome, InstallOutcome::installed);
  EXPECT_TRUE(first.info.valid);
  EXPECT_TRUE(first.info.enabled);
  EXPECT_EQ(first.info.version, "1.0.0");
  EXPECT_EQ(first.info.signer, "builder");
  // The default test package has a mixer part and no box part, which these two flags reflect.
  EXPECT_TRUE(first.info.has_mixer_parts);
  EXPECT_FALSE(first.info.has_box_parts);
  const std::string current = f.root() + "/" + kId + "/current.kelmod";
  EXPECT_EQ(read_file(current), read_file(pkg));
  // The content check above cannot tell an untouched file from a new one with equal bytes. A file
  // renamed into place brings its own inode, so comparing inodes shows whether current.kelmod was
  // replaced.
  const ino_t inode = inode_of(current);

  const InstallResult second = f.install(pkg);
  ASSERT_TRUE(second.ok) << second.error;
  EXPECT_EQ(second.outcome, InstallOutcome::already_installed);
  EXPECT_TRUE(second.info.valid);
  EXPECT_EQ(inode_of(current), inode);
  // Neither a previous package nor the staged copy may remain after the call that changed nothing.
  EXPECT_FALSE(path_exists(f.root() + "/" + kId + "/previous.kelmod"));
  EXPECT_FALSE(path_exists(f.root() + "/.staging/incoming.kelmod"));
}

// History is one step deep. After 1.0.0, 1.1.0 and 1.2.0 the folder holds 1.2.0 as current and
// 1.1.0 as previous, and 1.0.0 is gone. The returned info must agree with the files at each step.
TEST(ModuleStoreInstallTest, KeepsOnePreviousVersion) {
  StoreFixture f;
  ASSERT_TRUE(f.install(f.package(kId, "1.0.0")).ok);
  const InstallResult second = f.install(f.package(kId, "1.1.0"));
  ASSERT_TRUE(second.ok) << second.error;
  EXPECT_EQ(second.info.previous_version, "1.0.0");
  EXPECT_EQ(f.current_version(kId), "1.1.0");
  EXPECT_EQ(f.previous_version(kId), "1.0.0");
  const InstallResult third = f.install(f.package(kId, "1.2.0"));
  ASSERT_TRUE(third.ok) << third.error;
  EXPECT_EQ(third.info.previous_version, "1.1.0");
  EXPECT_EQ(f.current_version(kId), "1.2.0");
  EXPECT_EQ(f.previous_version(kId), "1.1.0");
}

// Versions are compared before anything moves, so a refused downgrade leaves 1.1.0 current, no
// previous package and an empty staging place. The message points to the two accepted ways down: a
// rollback or explicit permission.
TEST(ModuleStoreInstallTest, DowngradeNeedsExplicitPermission) {
  StoreFixture f;
  ASSERT_TRUE(f.install(f.package(kId, "1.1.0")).ok);
  const std::string older = f.package(kId, "1.0.0");
  const InstallResult refused = f.install(older);
  EXPECT_FALSE(refused.ok);
  EXPECT_EQ(refused.error,
            "стоит более новая версия 1.1.0 модуля org.example.eq; понижение — откатом или явным разрешением");
  EXPECT_EQ(f.current_version(kId), "1.1.0");
  EXPECT_EQ(f.previous_version(kId), "");
  EXPECT_FALSE(path_exists(f.root() + "/.staging/incoming.kelmod"));

  // The second argument is the explicit permission. A permitted downgrade is otherwise an ordinary
  // install: 1.1.0 becomes previous even though it is the newer of the two.
  const InstallResult allowed = f.install(older, true);
  ASSERT_TRUE(allowed.ok) << allowed.error;
  EXPECT_EQ(allowed.info.previous_version, "1.1.0");
  EXPECT_EQ(f.current_version(kId), "1.0.0");
  EXPECT_EQ(f.previous_version(kId), "1.1.0");
}

// A version number stands for one exact package. The same version with an additional file or with
// another signer is refused, and the message asks for a new version number.
TEST(ModuleStoreInstallTest, SameVersionWithOtherContentOrSignerIsRefused) {
  StoreFixture f;
  ASSERT_TRUE(f.install(f.package(kId, "1.0.0")).ok);
  // Kept to show after each refusal that the installed bytes are the original ones; the version
  // alone could not, since both variants also carry 1.0.0.
  const std::string installed = read_file(f.root() + "/" + kId + "/current.kelmod");
  TestModule changed;
  changed.extra = {{"README", "changed"}};
  TestModule other_signer;
  other_signer.signer = "someone-else";
  for (const TestModule& m : {changed, other_signer}) {
    const InstallResult r = f.install(f.package(m, "-variant"));
    EXPECT_FALSE(r.ok) << m.signer;
    EXPECT_EQ(r.error, "версия 1.0.0 модуля org.example.eq уже стоит с другим содержимым — у нового пакета должна "
                       "быть новая версия");
    EXPECT_EQ(read_file(f.root() + "/" + kId + "/current.kelmod"), installed);
    EXPECT_FALSE(path_exists(f.root() + "/" + kId + "/previous.kelmod"));
  }
}

// The package states a range for the core contract and the node has one version, here 1.2.0. A
// range of >=2.0.0 excludes it, so the install stops before a module folder is made.
TEST(ModuleStoreInstallTest, SdkRangeIsCheckedAgainstTheNodesVersion) {
  StoreFixture f;
  TestModule needs_two;
  needs_two.sdk = ">=2.0.0";
  InstalledModule info;
  // A marker value: once the store fills in info, the marker is replaced by the real id. That
  // makes it visible how far a failed install got.
  info.id = "untouched";
  InstallOutcome outcome = InstallOutcome::installed;
  std::string error;
  ModuleStore store = f.store();
  EXPECT_FALSE(store.install(f.package(needs_two), outcome, info, &error, false));
  EXPECT_EQ(error, "модуль org.example.eq 1.0.0 — для контракта ядра «>=2.0.0», а у этого узла 1.2.0");
  EXPECT_EQ(info.id, kId);  // filled once the package verified
  EXPECT_FALSE(path_exists(f.root() + "/" + kId));

  // 1.2 has no patch number and so is not a semantic version. It satisfies no range here, not even
  // >=1.0.0, which 1.2.0 would meet; the install is refused rather than the missing number being
  // assumed.
  ModuleStore not_semver(f.config("1.2"));
  const InstallResult r = f.install(not_semver, f.package(kId, "1.0.0"));
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.error, "модуль org.example.eq 1.0.0 — для контракта ядра «>=1.0.0», а у этого узла 1.2");
}

// Counterpart to the contract check above: a file that fails verification yields no trustworthy id
// or version, so info must keep what the caller put there. The staged copy is removed on this path
// as well.
TEST(ModuleStoreInstallTest, UnverifiedPackageLeavesInfoAlone) {
  StoreFixture f;
  const std::string junk = f.file("junk.kelmod");
  ASSERT_TRUE(write_file(junk, std::string(5000, 'x')));
  const InstallResult before = f.install(f.package(kId, "1.0.0"));
  InstallResult r;
  r.info.id = "untouched";
  ModuleStore store = f.store();
  r.ok = store.install(junk, r.outcome, r.info, &r.error, false);
  EXPECT_FALSE(r.ok);
  EXPECT_FALSE(r.error.empty());
  EXPECT_EQ(r.info.id, "untouched");
  EXPECT_FALSE(path_exists(f.root() + "/.staging/incoming.kelmod"));
  // A source path that does not exist fails at the copy into staging, before verification, and the
  // message names the path as the caller gave it.
  const InstallResult missing = f.install(f.file("nowhere.kelmod"));
  EXPECT_EQ(missing.error, "не скопировать пакет «" + f.file("nowhere.kelmod") + "»");
}

// Having nothing to run here is a success with its own outcome, not an error, so callers must look
// at the outcome and not only at ok. No module folder and no staged copy may remain.
TEST(ModuleStoreInstallTest, PackageWithoutPartsForThisNodeInstallsNothing) {
  StoreFixture f;
  TestModule box_only;
  box_only.parts = {TestPart{"box", "protocol", "parts/box/bin/run", "linux-arm64"}};
  TestModule other_platform;
  other_platform.parts = {TestPart{"mixer", "dsp", "parts/dsp/eq.so", "macos-arm64"}};
  // The two packages miss for different reasons: the first has only a part for another node, the
  // second has a mixer part whose platform, macos-arm64, is not the one this store is set up for.
  for (const TestModule& m : {box_only, other_platform}) {
    const InstallResult r = f.install(f.package(m, m.parts[0].node));
    ASSERT_TRUE(r.ok) << r.error;
    EXPECT_EQ(r.outcome, InstallOutcome::nothing_for_this_node);
    EXPECT_FALSE(path_exists(f.root() + "/" + kId));
    EXPECT_FALSE(path_exists(f.root() + "/.staging/incoming.kelmod"));
  }
  // One matching part is enough to install the whole package. Here the mcp part matches and the
  // box part does not.
  TestModule any_platform;
  any_platform.parts = {TestPart{"mcp", "mcp-tools", "parts/tools/run", "macos-x86_64"},
                        TestPart{"box", "protocol", "parts/box/bin/run", "linux-arm64"}};
  const InstallResult r = f.install(f.package(any_platform));
  ASSERT_TRUE(r.ok) << r.error;
  EXPECT_EQ(r.outcome, InstallOutcome::installed);
  // The flags describe the package, not the selection for this node: the box flag is set although
  // that part is not used here, and an mcp part alone is enough to set the mixer flag.
  EXPECT_TRUE(r.info.has_box_parts);
  EXPECT_TRUE(r.info.has_mixer_parts);
}

// A part is kept when its node is listed and its platform is either empty or equal to the given
// one. Kept parts stay in manifest order.
TEST(ModuleStorePartsTest, PartsForKeepsListedNodesOnMatchingPlatforms) {
  Manifest m;
  m.parts = {Part{Node::box, Kind::protocol, "linux-arm64", "parts/box/run", "", {}},
             Part{Node::mixer, Kind::schemas, "", "parts/mix/schemas/", "", {}},
             Part{Node::mixer, Kind::dsp, "macos-arm64", "parts/mix/arm.so", "kel_dsp_v1", {}},
             Part{Node::mixer, Kind::dsp, "macos-x86_64", "parts/mix/x86.so", "kel_dsp_v1", {}}};
  // Traced through the four parts: the box part fails on its node, the schemas pass because an
  // empty platform fits any, arm.so fails on its platform and x86.so passes. That leaves two.
  const std::vector<Part> kept = parts_for(m, {Node::mixer, Node::ui}, "macos-x86_64");
  ASSERT_EQ(kept.size(), 2u);
  EXPECT_EQ(kept[0].entry, "parts/mix/schemas/");
  EXPECT_EQ(kept[1].entry, "parts/mix/x86.so");
  // An empty node list selects nothing; it does not mean all nodes.
  EXPECT_TRUE(parts_for(m, {}, "macos-x86_64").empty());
  EXPECT_EQ(parts_for(m, {Node::box}, "linux-arm64").size(), 1u);
}

// A current package that cannot be read has no version to compare with, so 1.0.0 goes in over a
// damaged 1.1.0 without downgrade permission.
TEST(ModuleStoreInstallTest, DamagedCurrentPackageIsReplacedAndKeptAsPrevious) {
  StoreFixture f;
  ASSERT_TRUE(f.install(f.package(kId, "1.1.0")).ok);
  const std::string current = f.root() + "/" + kId + "/current.kelmod";
  const std::string noise(7000, '\x5a');
  ASSERT_TRUE(write_file(current, noise));
  const InstallResult r = f.install(f.package(kId, "1.0.0"));
  ASSERT_TRUE(r.ok) << r.error;
  // The damaged file is moved to previous byte for byte, yet no previous version is reported
  // because none can be read from it. A previous.kelmod on disk therefore does not imply a version
  // to return to.
  EXPECT_EQ(r.info.previous_version, "");
  EXPECT_EQ(f.current_version(kId), "1.0.0");
  EXPECT_EQ(read_file(f.root() + "/" + kId + "/previous.kelmod"), noise);
}

// With only a previous package present, rollback, list and install each first make it the current
// one and then do their own work. The three sections recreate that state for one call each.
TEST(ModuleStoreRepairTest, OnlyPreviousPackageIsPromotedBeforeAnyUse) {
  StoreFixture f;
  ASSERT_TRUE(f.install(f.package(kId, "1.0.0")).ok);
  ASSERT_TRUE(f.install(f.package(kId, "1.1.0")).ok);
  const std::string dir = f.root() + "/" + kId;
  // A module caught between the two renames: its previous package only.
  auto interrupt = [&] { std::filesystem::remove(dir + "/current.kelmod"); };

  interrupt();
  std::string error;
  ModuleStore store = f.store();
  // The promotion uses up the only package, so nothing is left to roll back to. The call fails,
  // but the repair stays: 1.0.0 is now current.
  EXPECT_FALSE(store.rollback(kId, &error));
  EXPECT_EQ(error, "у модуля org.example.eq нет версии для отката");
  EXPECT_EQ(f.current_version(kId), "1.0.0");
  EXPECT_EQ(f.previous_version(kId), "");

  ASSERT_TRUE(f.install(f.package(kId, "1.1.0")).ok);
  interrupt();
  // Listing writes to disk in this state: it promotes 1.0.0 and reports it as an installed module
  // with no previous version.
  const std::vector<InstalledModule> listed = store.list();
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0].version, "1.0.0");
  EXPECT_EQ(listed[0].previous_version, "");

  ASSERT_TRUE(f.install(f.package(kId, "1.1.0")).ok);
  interrupt();
  // The promoted 1.0.0 is first made current and then pushed to previous by the new 1.1.0. Without
  // the promotion there would be no current version to report as the previous one.
  const InstallResult again = f.install(f.package(kId, "1.1.0"));
  ASSERT_TRUE(again.ok) << again.error;
  EXPECT_EQ(again.info.previous_version, "1.0.0");
  EXPECT_EQ(f.current_version(kId), "1.1.0");
}

// Calls on a store whose root does not exist answer as for an empty store and must not create the
// root. The first install creates it together with .staging.
TEST(ModuleStoreTest, MissingRoot) {
  StoreFixture f;
  ModuleStore store = f.store();
  EXPECT_TRUE(store.list().empty());
  std::string error;
  EXPECT_FALSE(store.rollback(kId, &error));
  EXPECT_EQ(error, "у модуля org.example.eq нет версии для отката");
  EXPECT_FALSE(store.remove(kId, &error));
  EXPECT_EQ(error, "модуль org.example.eq не установлен");
  EXPECT_FALSE(path_exists(f.root()));
  ASSERT_TRUE(f.install(f.package(kId, "1.0.0")).ok);
  EXPECT_TRUE(path_exists(f.root() + "/.staging"));
  EXPECT_EQ(f.current_version(kId), "1.0.0");
}

// A rollback exchanges current and previous instead of discarding one, so a second rollback undoes
// the first: 1.1.0 over 1.0.0, then 1.0.0 over 1.1.0, then back again.
TEST(ModuleStoreRollbackTest, TwoRollbacksReturnToTheStart) {
  StoreFixture f;
  ASSERT_TRUE(f.install(f.package(kId, "1.0.0")).ok);
  ModuleStore store = f.store();
  std::string error;
  EXPECT_FALSE(store.rollback(kId, &error));
  EXPECT_EQ(error, "у модуля org.example.eq нет версии для отката");
  ASSERT_TRUE(f.install(f.package(kId, "1.1.0")).ok);
  ASSERT_TRUE(store.set_config(kId, "{\"gain\":3}", &error)) << error;
  ASSERT_TRUE(store.rollback(kId, &error)) << error;
  EXPECT_EQ(f.current_version(kId), "1.0.0");
  EXPECT_EQ(f.previous_version(kId), "1.1.0");
  ASSERT_TRUE(store.rollback(kId, &error)) << error;
  EXPECT_EQ(f.current_version(kId), "1.1.0");
  EXPECT_EQ(f.previous_version(kId), "1.0.0");
  // The configuration belongs to the module and not to a version, so both swaps leave it alone.
  // The trailing newline is added when set_config stores the text.
  EXPECT_EQ(read_file(f.root() + "/" + kId + "/config.json"), "{\"gain\":3}\n");
  EXPECT_FALSE(path_exists(f.root() + "/.staging/rollback.kelmod"));
}

// Identifiers become folder names, so they are checked before a path is used. An upper-case letter
// is enough to be refused.
TEST(ModuleStoreTest, InvalidIdentifiersAreRefused) {
  StoreFixture f;
  ModuleStore store = f.store();
  std::string error;
  EXPECT_FALSE(store.rollback("Org.example.eq", &error));
  EXPECT_EQ(error, "недопустимый идентификатор модуля «Org.example.eq»");
  // Cleared because the next message is the same; a leftover text would otherwise satisfy the
  // check even if remove set nothing.
  error.clear();
  EXPECT_FALSE(store.remove("Org.example.eq", &error));
  EXPECT_EQ(error, "недопустимый идентификатор модуля «Org.example.eq»");
  std::string text = "stale";
  EXPECT_FALSE(store.get_config("Org.example.eq", text, &error));
  // On failure the output becomes an empty object rather than keeping stale text, so it can be
  // parsed whatever the return value.
  EXPECT_EQ(text, "{}");
  EXPECT_EQ(error, "недопустимый идентификатор модуля «Org.example.eq»");
  // The staging folder lies beside the module folders. If its name passed as an identifier, remove
  // would delete the store's own working area.
  EXPECT_FALSE(store.remove(".staging", &error));
  EXPECT_EQ(error, "недопустимый идентификатор модуля «.staging»");
}

// Removal takes both packages and the configuration, and leaves nothing of the module under
// .staging either.
TEST(ModuleStoreRemoveTest, RemovesPackagesAndConfiguration) {
  StoreFixture f;
  ASSERT_TRUE(f.install(f.package(kId, "1.0.0")).ok);
  ASSERT_TRUE(f.install(f.package(kId, "1.1.0")).ok);
  ModuleStore store = f.store();
  std::string error;
  ASSERT_TRUE(store.set_config(kId, "{\"a\":1}", &error)) << error;
  ASSERT_TRUE(store.remove(kId, &error)) << error;
  EXPECT_FALSE(path_exists(f.root() + "/" + kId));
  EXPECT_FALSE(path_exists(f.root() + "/.staging/" + kId));
  ASSERT_TRUE(f.install(f.package(kId, "1.0.0")).ok);
  std::string text;
  // A module installed again after removal must start from an empty configuration, not inherit the
  // settings of its former life.
  ASSERT_TRUE(store.get_config(kId, text, &error)) << error;
  EXPECT_EQ(text, "{}");
  // A module folder without any package goes too.
  std::filesystem::create_directories(f.root() + "/org.example.empty");
  EXPECT_TRUE(store.remove("org.example.empty", &error)) << error;
}

// Reads the stored file in different states. A missing file counts as an empty object, valid JSON
// objects come back compact with sorted members, and other content fails with an empty object as
// the text.
TEST(ModuleStoreConfigTest, GetConfigReadsWhatIsStored) {
  StoreFixture f;
  ASSERT_TRUE(f.install(f.package(kId, "1.0.0")).ok);
  ModuleStore store = f.store();
  const std::string config = f.root() + "/" + kId + "/config.json";
  struct Case {
    const char* name;
    std::string file;  // "-" for no file
    bool ok;
    std::string text;
    std::string error;
  };
  // The limit is 16384 bytes: six for the opening brace, key, colon and quote, 16376 for the value
  // and two for the closing quote and brace. The oversized case adds one trailing space, which
  // normalising would drop, so the limit applies to the file as stored.
  const std::string big = "{\"k\":\"" + std::string(16384 - 8, 'v') + "\"}";
  const Case cases[] = {
      {"no file", "-", true, "{}", ""},
      {"members normalised", "{ \"b\": 1,\n \"a\": \"\xd0\xb9\" }\n", true, "{\"a\":\"\xd0\xb9\",\"b\":1}", ""},
      {"exactly the limit", big, true, big, ""},
      {"one byte over", big + " ", false, "{}", "файл настроек org.example.eq слишком велик"},
      {"array", "[]", false, "{}", "файл настроек org.example.eq повреждён"},
      {"not json", "{a:1}", false, "{}", "файл настроек org.example.eq повреждён"},
      {"comment", "{} // x", false, "{}", "файл настроек org.example.eq повреждён"},
  };
  for (const Case& c : cases) {
    // Removing the file first keeps one case's content from reaching the next, which matters for
    // the case that has no file.
    std::filesystem::remove(config);
    if (c.file != "-") {
      ASSERT_TRUE(write_file(config, c.file));
    }
    // A stale start value shows that text is assigned on success and on failure alike.
    std::string text = "stale";
    std::string error;
    EXPECT_EQ(store.get_config(kId, text, &error), c.ok) << c.name;
    EXPECT_EQ(text, c.text) << c.name;
    EXPECT_EQ(error, c.error) << c.name;
  }
  std::string text;
  std::string error;
  EXPECT_FALSE(store.get_config("org.example.none", text, &error));
  EXPECT_EQ(error, "модуль org.example.none не установлен");
}

// The state between the two renames of a swap, this time with a configuration. Unlike list,
// rollback and install, get_config counts the module as installed without promoting its package.
TEST(ModuleStoreConfigTest, GetConfigOfAnInterruptedSwapReadsItsConfiguration) {
  StoreFixture f;
  ASSERT_TRUE(f.install(f.package(kId, "1.0.0")).ok);
  const std::string dir = f.root() + "/" + kId;
  std::filesystem::rename(dir + "/current.kelmod", dir + "/previous.kelmod");
  ASSERT_TRUE(write_file(dir + "/config.json", "{\"x\":true}"));
  std::string text;
  std::string error;
  EXPECT_TRUE(f.store().get_config(kId, text, &error)) << error;
  EXPECT_EQ(text, "{\"x\":true}");
  EXPECT_FALSE(path_exists(dir + "/current.kelmod"));  // get_config repairs nothing
}

// Modules are on by default, and only the JSON value true under _user_disabled switches one off.
// The string yes, the number 1, broken JSON, a non-object, an unknown module and an invalid
// identifier all leave the answer at true.
TEST(ModuleStoreConfigTest, IsEnabledAnswersTrueUnlessSwitchedOff) {
  StoreFixture f;
  ASSERT_TRUE(f.install(f.package(kId, "1.0.0")).ok);
  const std::string config = f.root() + "/" + kId + "/config.json";
  ModuleStore store = f.store();
  EXPECT_TRUE(store.is_enabled("org.example.none"));
  EXPECT_TRUE(store.is_enabled("Bad"));
  const std::pair<const char*, bool> cases[] = {
      {"{\"_user_disabled\":true}", false}, {"{\"_user_disabled\":false}", true}, {"{\"_user_disabled\":\"yes\"}", true},
      {"{\"_user_disabled\":1}", true},     {"not json", true},                   {"[true]", true},
  };
  for (const auto& [file, enabled] : cases) {
    ASSERT_TRUE(write_file(config, file));
    EXPECT_EQ(store.is_enabled(kId), enabled) << file;
  }
}

}  // namespace
}  // namespace kel::modules
