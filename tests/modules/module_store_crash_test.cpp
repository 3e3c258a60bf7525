// What a crash at each step of the store's file operations leaves behind: a forked child runs the
// operation through file operations that end the process at a chosen step, and a fresh store then
// lists (which repairs and empties the staging folder) what remains.
#include <errno.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <string>
#include <system_error>
#include <vector>

#include "modules/module_store.h"
#include "modules/posix_store_file_ops.h"
#include "tests/modules/support/store_fixture.h"

namespace kel::modules {
namespace {

using kel::test::StoreFixture;
using kel::test::TestModule;

using kel::test::kId;
using kel::test::path_exists;
using kel::test::file_mode;

// Forwards to the real file system and names every step ("rename A B", paths relative to the
// store's root); ends the process just before or just after the chosen step, or just after the
// chosen rename (counted from 1).
class StoppingFileOps final : public IStoreFileOps {
 public:
  // An empty stop string matches no step, because every step name begins with a verb, and index 0
  // matches none, because steps are counted from 1. With both strings empty and no index or rename
  // count set, the object only records, so the operation runs to its end.
  StoppingFileOps(std::string root, std::string stop_before, std::string stop_after, int stop_before_index = 0)
      : root_(std::move(root)),
        stop_before_(std::move(stop_before)),
        stop_after_(std::move(stop_after)),
        stop_before_index_(stop_before_index) {}

  const std::vector<std::string>& steps() const { return steps_; }
  int renames() const { return renames_; }
  // Call this before the operation starts. The count is compared after each rename, so 2 stops
  // once the second one has been made, and the default 0 matches none.
  void stop_after_rename(int count) { stop_after_rename_ = count; }

  bool create_directories(const std::string& path) override {
    return step("mkdir " + rel(path), [&] { return real().create_directories(path); });
  }
  // The real call returns nothing, so the comma expression supplies the true that step() expects
  // from its callable. fsync_path does the same.
  void remove_all(const std::string& path) override {
    step("remove_all " + rel(path), [&] { return real().remove_all(path), true; });
  }
  bool remove_file(const std::string& path) override {
    return step("unlink " + rel(path), [&] { return real().remove_file(path); });
  }
  // Only the target enters the name, so a row can match the copy without knowing where the source
  // package lies.
  bool copy_file(const std::string& from, const std::string& to) override {
    return step("copy " + rel(to), [&] { return real().copy_file(from, to); });
  }
  bool write_file(const std::string& path, const std::string& bytes, mode_t mode) override {
    return step("write " + rel(path), [&] { return real().write_file(path, bytes, mode); });
  }
  bool rename(const std::string& from, const std::string& to, std::string* error) override {
    bool result = false;
    step("rename " + rel(from) + " " + rel(to), [&] { return result = real().rename(from, to, error); });
    // A failed rename counts too, since the result is not looked at here. A stop inside step()
    // ends the process before this line, so the rename counter and the named stops do not
    // interfere.
    if (++renames_ == stop_after_rename_) ::_exit(0);
    return result;
  }
  void fsync_path(const std::string& path) override {
    step("fsync " + rel(path), [&] { return real().fsync_path(path), true; });
  }

 private:
  static PosixStoreFileOps& real() { return PosixStoreFileOps::instance(); }
  // The slash in the prefix keeps a sibling folder from passing as part of the store: with root
  // "/a/s", "/a/s/.staging" becomes ".staging", while "/a/sx" stays whole.
  std::string rel(const std::string& path) const {
    if (path == root_) return ".";
    return path.starts_with(root_ + "/") ? path.substr(root_.size() + 1) : path;
  }
  bool step(const std::string& name, const std::function<bool()>& run) {
    // The name is recorded before the stop check, so the size already includes the current step:
    // index 1 stops before the first step, with nothing done on disk.
    steps_.push_back(name);
    // _exit skips destructors, exit handlers and stdio flushing, so the child tidies nothing up
    // and does not print the parent's buffered output a second time. Whatever was on disk at this
    // moment is what the parent finds.
    if (name == stop_before_ || int(steps_.size()) == stop_before_index_) ::_exit(0);
    const bool ok = run();
    if (name == stop_after_) ::_exit(0);
    return ok;
  }

  std::string root_;
  std::string stop_before_;
  std::string stop_after_;
  int stop_before_index_;
  int stop_after_rename_ = 0;
  int renames_ = 0;
  // A forked child fills its own copy, which is lost when it ends. Tests that need the names or
  // the count therefore run the operation once in their own process.
  std::vector<std::string> steps_;
};

// Runs the operation in a child process that stops at the chosen step; true when the child
// stopped there (exit 0) rather than finishing the operation (exit 3).
bool run_until_stop(const std::function<void()>& operation) {
  // The child gets a copy of the memory but works on the same disk, so the parent's fixture stays
  // valid and sees every file the child changed.
  const pid_t pid = ::fork();
  if (pid == 0) {
    operation();
    ::_exit(3);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  // A child killed by a signal gives false as well, so a real crash inside the operation is not
  // mistaken for the planned stop.
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// "version/previous" of each listed module, "-" for an invalid one, "" for an empty store.
std::string listing(const StoreFixture& f) {
  // Entries are joined by spaces and carry the id, as in "org.example.eq=1.1.0/1.0.0". Listing
  // repairs the store, so a test that wants to see the state exactly as the child left it must
  // look before calling this.
  std::string text;
  for (const InstalledModule& m : f.store().list())
    text += (text.empty() ? "" : " ") + m.id + "=" + (m.valid ? m.version : "-") + "/" + m.previous_version;
  return text;
}

// A missing folder sets the error code and counts as not empty. The result is meaningful only
// after a listing, which is what clears the folder.
bool staging_is_empty(const StoreFixture& f) {
  std::error_code ec;
  return std::filesystem::is_empty(f.root() + "/.staging", ec) && !ec;
}

// Only installed_1_1_over_1_0 has a previous package, so the rollback rows have to start from it.
enum class Start { empty, installed_1_0, installed_1_1_over_1_0 };
enum class Op { install_1_1, rollback, remove };

// Each row fills one of the two stop fields and leaves the other "", which matches no step.
struct CrashRow {
  const char* name;
  Start start;
  Op op;
  const char* stop_before;
  const char* stop_after;
  const char* after;  // the listing after a fresh store's list
};

// A failed ASSERT leaves only this helper, not the calling test, and it compiles only because the
// helper returns void.
void prepare(const StoreFixture& f, Start start) {
  if (start == Start::empty) return;
  ASSERT_TRUE(f.install(f.package(kId, "1.0.0")).ok);
  if (start == Start::installed_1_1_over_1_0) {
    ASSERT_TRUE(f.install(f.package(kId, "1.1.0")).ok);
  }
}

// Results are dropped on purpose: in a crash run the child ends before they matter. An operation
// that fails early returns normally, the child exits with 3, and run_until_stop reports that the
// step was not reached.
void run_op(const StoreFixture& f, Op op, IStoreFileOps& files) {
  ModuleStore store(f.config(), &files);
  InstallOutcome outcome;
  InstalledModule info;
  std::string error;
  switch (op) {
    case Op::install_1_1:
      store.install(f.package(kId, "1.1.0"), outcome, info, &error, false);
      break;
    case Op::rollback:
      store.rollback(kId, &error);
      break;
    case Op::remove:
      store.remove(kId, &error);
      break;
  }
}

TEST(ModuleStoreCrashTest, EachStepLeavesAUsableModule) {
  // Rollback makes three renames: previous to the staging folder, current to previous, parked to
  // current. After the first, current is still 1.1.0, so repair returns the parked 1.0.0 and the
  // rollback is undone. After the second, current is gone and 1.1.0 is already the previous one,
  // so repair moves the parked package into current and the rollback is completed. Remove is a
  // single rename of the whole folder, so once it is done the module is gone even if the staging
  // folder was not yet emptied.
  const CrashRow rows[] = {
      {"install after step 1", Start::installed_1_0, Op::install_1_1, "", "mkdir .staging",
       "org.example.eq=1.0.0/"},
      {"install after step 2", Start::installed_1_0, Op::install_1_1, "", "copy .staging/incoming.kelmod",
       "org.example.eq=1.0.0/"},
      {"install after step 3", Start::installed_1_0, Op::install_1_1, "", "fsync .staging/incoming.kelmod",
       "org.example.eq=1.0.0/"},
      {"install after step 9", Start::installed_1_0, Op::install_1_1, "mkdir org.example.eq", "",
       "org.example.eq=1.0.0/"},
      {"install after step 10 (first install)", Start::empty, Op::install_1_1, "", "mkdir org.example.eq", ""},
      {"install after step 11", Start::installed_1_0, Op::install_1_1, "",
       "rename org.example.eq/current.kelmod org.example.eq/previous.kelmod", "org.example.eq=1.0.0/"},
      {"install after step 12", Start::installed_1_0, Op::install_1_1, "",
       "rename .staging/incoming.kelmod org.example.eq/current.kelmod", "org.example.eq=1.1.0/1.0.0"},
      {"rollback after step 5", Start::installed_1_1_over_1_0, Op::rollback, "",
       "rename org.example.eq/previous.kelmod .staging/rollback.kelmod", "org.example.eq=1.1.0/1.0.0"},
      {"rollback after step 6", Start::installed_1_1_over_1_0, Op::rollback, "",
       "rename org.example.eq/current.kelmod org.example.eq/previous.kelmod", "org.example.eq=1.0.0/1.1.0"},
      {"rollback after step 7", Start::installed_1_1_over_1_0, Op::rollback, "",
       "rename .staging/rollback.kelmod org.example.eq/current.kelmod", "org.example.eq=1.0.0/1.1.0"},
      {"remove after step 4", Start::installed_1_1_over_1_0, Op::remove, "",
       "rename org.example.eq .staging/org.example.eq", ""},
  };
  for (const CrashRow& row : rows) {
    SCOPED_TRACE(row.name);
    StoreFixture f;
    prepare(f, row.start);
    // The stopping operations are built inside the child and cover only the operation under test;
    // preparation has already finished in the parent through the fixture.
    ASSERT_TRUE(run_until_stop([&] {
      StoppingFileOps files(f.root(), row.stop_before, row.stop_after);
      run_op(f, row.op, files);
    })) << "the operation never reached the step";
    // The order matters: this call does the repair and the emptying that the next line checks.
    EXPECT_EQ(listing(f), row.after);
    EXPECT_TRUE(staging_is_empty(f));
    if (row.start == Start::empty) {
      // A half-made module folder is taken over by the next install.
      ASSERT_TRUE(f.install(f.package(kId, "1.1.0")).ok);
      // Nothing follows the slash because the folder left by the stopped install held no package
      // to keep as the previous version.
      EXPECT_EQ(listing(f), "org.example.eq=1.1.0/");
    }
  }
}

TEST(ModuleStoreCrashTest, InterruptedRollbackKeepsItsPreviousVersionAfterAnyReset) {
  StoreFixture f;
  prepare(f, Start::installed_1_1_over_1_0);
  ASSERT_TRUE(run_until_stop([&] {
    StoppingFileOps files(f.root(), "", "rename org.example.eq/previous.kelmod .staging/rollback.kelmod");
    run_op(f, Op::rollback, files);
  }));
  // Read before anything repairs the store: 1.0.0 exists only as the parked file in the staging
  // folder, so the module has no previous version for now.
  EXPECT_EQ(f.previous_version(kId), "");
  // An install of another module resets the staging folder: the parked package goes home first.
  ASSERT_TRUE(f.install(f.package("org.example.other", "1.0.0")).ok);
  // A reset that simply deleted the staging folder would have destroyed the only copy of 1.0.0.
  EXPECT_EQ(f.previous_version(kId), "1.0.0");
  std::string error;
  ModuleStore store = f.store();
  // Rolling back to the returned package proves it is a complete, usable one and not just a file
  // with the right name.
  ASSERT_TRUE(store.rollback(kId, &error)) << error;
  EXPECT_EQ(f.current_version(kId), "1.0.0");
}

TEST(ModuleStoreCrashTest, StopAfterEachRenameKeepsEveryVersion) {
  struct Row {
    const char* name;
    Start start;
    Op op;
    std::vector<std::string> after;  // the listing after a stop after rename 1, 2, ...
  };
  // The length of each list is also the expected number of renames. A first install has one, as
  // there is no old package to keep; an install over 1.0.0 has two, and after the first of them
  // current is missing, so repair brings 1.0.0 back from previous.
  const Row rows[] = {
      {"first install", Start::empty, Op::install_1_1, {"org.example.eq=1.1.0/"}},
      {"install over 1.0.0", Start::installed_1_0, Op::install_1_1,
       {"org.example.eq=1.0.0/", "org.example.eq=1.1.0/1.0.0"}},
      {"rollback", Start::installed_1_1_over_1_0, Op::rollback,
       {"org.example.eq=1.1.0/1.0.0", "org.example.eq=1.0.0/1.1.0", "org.example.eq=1.0.0/1.1.0"}},
      {"remove", Start::installed_1_1_over_1_0, Op::remove, {""}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    StoreFixture probe;
    prepare(probe, row.start);
    StoppingFileOps counting(probe.root(), "", "");
    run_op(probe, row.op, counting);
    // An operation that gains or loses a rename fails here, so no rename can go untested without
    // notice.
    ASSERT_EQ(size_t(counting.renames()), row.after.size());
    for (size_t k = 1; k <= row.after.size(); ++k) {
      SCOPED_TRACE("after rename " + std::to_string(k));
      StoreFixture f;
      prepare(f, row.start);
      ASSERT_TRUE(run_until_stop([&] {
        StoppingFileOps files(f.root(), "", "");
        files.stop_after_rename(int(k));
        run_op(f, row.op, files);
      }));
      // k counts from 1 and the list from 0: a stop after rename 2 is compared with after[1].
      EXPECT_EQ(listing(f), row.after[k - 1]);
      EXPECT_TRUE(staging_is_empty(f));
    }
  }
}

TEST(ModuleStoreCrashTest, RepairAfterAnInterruptedRollbackFinishesIt) {
  StoreFixture f;
  prepare(f, Start::installed_1_1_over_1_0);
  ASSERT_TRUE(run_until_stop([&] {
    StoppingFileOps files(f.root(), "", "");
    // At this point current is missing, previous holds 1.1.0 and 1.0.0 is parked. An install
    // stopped after its first rename also lacks current, but there previous must move back. The
    // parked rollback package is what tells the two apart, so repair has to look for it first.
    files.stop_after_rename(2);
    run_op(f, Op::rollback, files);
  }));
  // Operations that repair the module before they reset the staging folder see the same result.
  f.store().repair(kId);
  // Both versions are read before listing(), which would repair the module itself and hide a
  // repair() that did nothing. The listing then shows that a second pass changes nothing.
  EXPECT_EQ(f.current_version(kId), "1.0.0");
  EXPECT_EQ(f.previous_version(kId), "1.1.0");
  EXPECT_EQ(listing(f), "org.example.eq=1.0.0/1.1.0");
}

TEST(ModuleStoreCrashTest, InstallStoppedAtAnyStepShowsTheOldOrTheNewVersion) {
  StoreFixture probe;
  prepare(probe, Start::installed_1_0);
  StoppingFileOps counting(probe.root(), "", "");
  run_op(probe, Op::install_1_1, counting);
  const size_t total = counting.steps().size();
  // Without a lower bound, a run that recorded no steps would skip the loop and pass without
  // testing anything.
  ASSERT_GE(total, 8u);
  for (size_t n = 1; n <= total; ++n) {
    SCOPED_TRACE(counting.steps()[n - 1]);
    StoreFixture f;
    prepare(f, Start::installed_1_0);
    ASSERT_TRUE(run_until_stop([&] {
      // Stopping before step n equals stopping after step n-1, so the loop covers the untouched
      // store at n = 1 and each gap between steps.
      StoppingFileOps files(f.root(), "", "", int(n));
      run_op(f, Op::install_1_1, files);
    }));
    const std::string after = listing(f);
    // Which of the two appears depends on whether the new package had reached its place. Anything
    // else, such as 1.1.0 without its previous version, means a package was lost.
    EXPECT_TRUE(after == "org.example.eq=1.0.0/" || after == "org.example.eq=1.1.0/1.0.0") << after;
  }
}

TEST(ModuleStoreCrashTest, SetConfigStoppedAtAnyStepLeavesOldOrNewConfiguration) {
  StoreFixture probe;
  prepare(probe, Start::installed_1_0);
  std::string error;
  ASSERT_TRUE(probe.store().set_config(kId, "{\"v\":1}", &error)) << error;
  StoppingFileOps counting(probe.root(), "", "");
  // The counted run also replaces an existing v 1, as the stopped runs below do, so its step
  // numbers apply to them.
  ASSERT_TRUE(ModuleStore(probe.config(), &counting).set_config(kId, "{\"v\":2}", &error)) << error;
  for (size_t n = 1; n <= counting.steps().size(); ++n) {
    SCOPED_TRACE(counting.steps()[n - 1]);
    StoreFixture f;
    prepare(f, Start::installed_1_0);
    ASSERT_TRUE(f.store().set_config(kId, "{\"v\":1}", &error)) << error;
    ASSERT_TRUE(run_until_stop([&] {
      StoppingFileOps files(f.root(), "", "", int(n));
      ModuleStore(f.config(), &files).set_config(kId, "{\"v\":2}", &error);
    }));
    std::string text;
    // The value must be readable as well as old or new: a half-written file would fail here or
    // give a different text.
    ASSERT_TRUE(f.store().get_config(kId, text, &error)) << error;
    EXPECT_TRUE(text == "{\"v\":1}" || text == "{\"v\":2}") << text;
  }
}

// Forwards to the real file system, but fails the renames whose source and target end as given.
class RenameFailingFileOps final : public IStoreFileOps {
 public:
  RenameFailingFileOps(std::string from_end, std::string to_end) : from_end_(std::move(from_end)), to_end_(std::move(to_end)) {}
  bool create_directories(const std::string& path) override { return real().create_directories(path); }
  void remove_all(const std::string& path) override { real().remove_all(path); }
  bool remove_file(const std::string& path) override { return real().remove_file(path); }
  bool copy_file(const std::string& from, const std::string& to) override { return real().copy_file(from, to); }
  bool write_file(const std::string& path, const std::string& bytes, mode_t mode) override {
    return real().write_file(path, bytes, mode);
  }
  bool rename(const std::string& from, const std::string& to, std::string* error) override {
    // Both ends must match, so other renames of the same operation go through, including those
    // that undo a move. Matching by ending spares the rows from knowing the store's root.
    if (!from.ends_with(from_end_) || !to.ends_with(to_end_)) return real().rename(from, to, error);
    // The text for EACCES is the "Permission denied" that the expected messages end with, which
    // shows that the store passes the system's reason on.
    if (error) *error = std::generic_category().message(EACCES);
    return false;
  }
  void fsync_path(const std::string& path) override { real().fsync_path(path); }

 private:
  static PosixStoreFileOps& real() { return PosixStoreFileOps::instance(); }
  std::string from_end_;
  std::string to_end_;
};

TEST(ModuleStoreFailureTest, FailedRenameKeepsTheModuleAndSaysWhy) {
  struct Row {
    const char* name;
    Op op;
    const char* from_end;
    const char* to_end;
    const char* error;
    const char* after;
  };
  // In the second install row the old 1.1.0 has already been renamed over previous, replacing
  // 1.0.0, when the final rename fails. Moving it back restores current but leaves no previous
  // version, hence "1.1.0/". The other rows fail before a package is overwritten, so both versions
  // survive.
  const Row rows[] = {
      {"install keeping the old version", Op::install_1_1, "/current.kelmod", "/previous.kelmod",
       "не сохранить прежнюю версию: Permission denied", "org.example.eq=1.1.0/1.0.0"},
      {"install putting the new one in place", Op::install_1_1, "/incoming.kelmod", "/current.kelmod",
       "не поставить пакет на место: Permission denied", "org.example.eq=1.1.0/"},
      {"rollback parking the previous one", Op::rollback, "/previous.kelmod", "/rollback.kelmod",
       "откат не удался: Permission denied", "org.example.eq=1.1.0/1.0.0"},
      {"rollback moving the current one", Op::rollback, "/current.kelmod", "/previous.kelmod",
       "откат не удался: Permission denied", "org.example.eq=1.1.0/1.0.0"},
      {"remove", Op::remove, "/org.example.eq", "/.staging/org.example.eq",
       "не удалить модуль org.example.eq: Permission denied", "org.example.eq=1.1.0/1.0.0"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    StoreFixture f;
    prepare(f, Start::installed_1_1_over_1_0);
    RenameFailingFileOps files(row.from_end, row.to_end);
    ModuleStore store(f.config(), &files);
    InstallOutcome outcome;
    InstalledModule info;
    std::string error;
    bool ok = false;
    if (row.op == Op::install_1_1) {
      // Version 1.2.0 differs from both installed ones, so a failed install that still took effect
      // would show in the listing.
      TestModule next;
      next.version = "1.2.0";
      ok = store.install(f.package(next), outcome, info, &error, false);
    } else if (row.op == Op::rollback) {
      ok = store.rollback(kId, &error);
    } else {
      ok = store.remove(kId, &error);
    }
    EXPECT_FALSE(ok);
    EXPECT_EQ(error, row.error);
    // The listing opens its own store without the failing operations, so its repairs are not
    // blocked by them.
    EXPECT_EQ(listing(f), row.after);
  }
}

TEST(ModuleStoreFailureTest, FailedConfigurationRenameRemovesTheTemporaryFile) {
  StoreFixture f;
  prepare(f, Start::installed_1_0);
  std::string error;
  ASSERT_TRUE(f.store().set_config(kId, "{\"v\":1}", &error)) << error;
  // There is no leading slash because the file name starts with the module id:
  // org.example.eq.config.tmp.
  RenameFailingFileOps files(".config.tmp", "/config.json");
  EXPECT_FALSE(ModuleStore(f.config(), &files).set_config(kId, "{\"v\":2}", &error));
  EXPECT_EQ(error, "не сохранить настройки org.example.eq: Permission denied");
  // Checked before any listing, which would empty the staging folder and hide a leftover file.
  EXPECT_FALSE(path_exists(f.root() + "/.staging/org.example.eq.config.tmp"));
  std::string text;
  ASSERT_TRUE(f.store().get_config(kId, text, &error)) << error;
  EXPECT_EQ(text, "{\"v\":1}");
}

TEST(ModuleStoreFailureTest, FailedUnpackSwapPutsTheRunningCopyBack) {
  StoreFixture f;
  prepare(f, Start::installed_1_1_over_1_0);
  const std::string out = f.file("run");
  std::string version;
  std::string error;
  ASSERT_TRUE(f.store().unpack(kId, out, version, &error)) << error;
  // Only the move of the fresh copy into place fails. Putting the old copy back has the same
  // target but another source, so it is let through.
  RenameFailingFileOps files(".org.example.eq.unpack", "/org.example.eq");
  ASSERT_TRUE(f.install(f.package(kId, "1.2.0")).ok);
  EXPECT_FALSE(ModuleStore(f.config(), &files).unpack(kId, out, version, &error));
  EXPECT_EQ(error, "не поставить распакованный модуль на место");
  // Version still names the copy that is really in the folder, although the installed package is
  // already 1.2.0. The data file below confirms it from the unpacked content.
  EXPECT_EQ(version, "1.1.0");
  EXPECT_EQ(kel::test::read_file(out + "/" + kId + "/parts/mix/schemas/data.json"), "{\"version\":\"1.1.0\"}");
  EXPECT_FALSE(path_exists(out + "/.org.example.eq.old"));
}

}  // namespace
}  // namespace kel::modules
