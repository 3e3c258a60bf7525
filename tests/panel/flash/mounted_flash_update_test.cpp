/*
 * Runs the whole card update against a folder that stands for the mounted card, with a real image
 * built for the purpose. The fixture's load builds and opens the image and fills release_ and
 * image_files_; put and card_as_image then shape the card, and update compares, stages, writes and
 * cleans up. Load has to come first, because the other steps read what it leaves behind. Two tests
 * need real mounts and run in a child process, which reports back through its exit status. The
 * last test covers the check that recognises a card.
 */
#include "panel/flash/mounted_flash_update.h"

#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "crypto/sha256.h"
#include "panel/flash/stagebox_mount.h"
#include "panel/flash/stale_file_cleanup.h"
#include "tests/panel/flash/card_image_fixture.h"
#include "tests/support/temp_dir.h"
#include "tests/support/tool_run.h"

namespace kel::driver::flash {
namespace {

namespace fs = std::filesystem;

using Files = std::map<std::string, std::string>;

std::string digest_of(const std::string& s) { return sha256_hex(std::vector<uint8_t>(s.begin(), s.end())); }

// The release's own files; the release list and signature are added by the fixture.
Files release_payload() {
  // Sizes matter here: the 5000-byte package and the 9000-byte kernel are later replaced by
  // contents one byte shorter or of equal length.
  return {{"apks/x86_64/APKINDEX.tar.gz", "index"},
          {"apks/x86_64/musl-1.2.apk", std::string(5000, 'm')},
          {"boot/vmlinuz-lts", std::string(9000, 'k')},
          {"efi/boot/bootx64.efi", "efi loader"},
          {"stagebox.apkovl.tar.gz", "overlay"},
          {"version.json", "{\"release\": \"2024.06.0\"}"}};
}

std::string release_list_of(const Files& payload) {
  std::string list;
  // Two spaces separate digest and path. The list names neither itself nor the signature, so
  // changes to those two have to be noticed in another way than by a listed digest.
  for (const auto& [path, content] : payload) list += digest_of(content) + "  " + path + "\n";
  return list;
}

// Holds one card folder, one open image and the release read from it. The image stays open for the
// whole test because the update copies file contents out of it.
class MountedFlashUpdateTest : public ::testing::Test {
 public:
  test::TempDir dir_;
  std::string card_ = dir_.file("card");
  std::unique_ptr<FatImage> image_;
  ReleaseInfo release_;
  // What the image holds, list and signature included; tests use it as the expected content of an
  // updated card.
  Files image_files_;

  // Builds and opens the image of the payload (signed when asked).
  void load(const Files& payload, bool is_signed, const std::string& list_override = "") {
    // Replaces the map instead of adding to it, so a signature from an earlier signed load doesn't
    // carry over into an unsigned one.
    image_files_ = payload;
    image_files_[".kel-release/MANIFEST.sha256"] = list_override.empty() ? release_list_of(payload) : list_override;
    if (is_signed) image_files_[".kel-release/MANIFEST.sha256.sig"] = "signature";
    const std::string path = dir_.file("card.img");
    ASSERT_TRUE(test::build_card_image(dir_, path, image_files_));
    std::string error;
    // A new object for each load, since the image file at the same path has just been rebuilt.
    image_ = std::make_unique<FatImage>();
    ASSERT_TRUE(image_->open(path, &error)) << error;
    // The digests in release_ come from the image's own list, which is why a test can later alter
    // a copy of release_ to make the two disagree.
    ASSERT_TRUE(read_release(*image_, release_, &error)) << error;
  }

  void put(const std::string& rel, const std::string& content) {
    // Creates missing parents first, so a test can name a nested path on an empty card.
    fs::create_directories(fs::path(card_ + "/" + rel).parent_path());
    ASSERT_TRUE(test::write_file(card_ + "/" + rel, content));
  }

  // The card holding exactly the image's files.
  void card_as_image() {
    for (const auto& [path, content] : image_files_) put(path, content);
  }

  bool update(UpdateReport& report, std::string& error, std::vector<std::string>* stages = nullptr) {
    return update_mounted_flash(*image_, release_, card_, [&](uint64_t, uint64_t, const std::string& stage) {
      // Progress is reported repeatedly within a stage; repeats in a row are folded, so compare,
      // compare, write becomes two entries.
      if (stages && (stages->empty() || stages->back() != stage)) stages->push_back(stage);
    }, report, &error);
  }
};

// Each case prepares a card, runs one update and checks the exact list of written paths, in
// install order. A missing list or signature rewrites both files of a signed release, and any
// changed payload file brings the list along with it.
TEST_F(MountedFlashUpdateTest, CardStatesAndWhatTheUpdateWrites) {
  const std::string kList = ".kel-release/MANIFEST.sha256";
  const std::string kSig = ".kel-release/MANIFEST.sha256.sig";
  struct Case {
    std::string what;
    bool is_signed;
    std::function<void(MountedFlashUpdateTest&)> prepare;
    std::vector<std::string> written;
  };
  const Case cases[] = {
      {"up to date", true, [](MountedFlashUpdateTest& t) { t.card_as_image(); }, {}},
      {"no release list, unsigned", false,
       [&](MountedFlashUpdateTest& t) {
         t.card_as_image();
         fs::remove(t.card_ + "/" + kList);
       },
       {kList}},
      {"no release list, signed", true,
       [&](MountedFlashUpdateTest& t) {
         t.card_as_image();
         fs::remove(t.card_ + "/" + kList);
       },
       {kList, kSig}},
      {"signature missing", true,
       [&](MountedFlashUpdateTest& t) {
         t.card_as_image();
         fs::remove(t.card_ + "/" + kSig);
       },
       {kList, kSig}},
      {"one package a byte short", true,
       [](MountedFlashUpdateTest& t) {
         t.card_as_image();
         // 4999 bytes against the image's 5000, so the sizes already differ.
         t.put("apks/x86_64/musl-1.2.apk", std::string(4999, 'm'));
       },
       {"apks/x86_64/musl-1.2.apk", kList, kSig}},
      {"empty card gets everything in install order", false, [](MountedFlashUpdateTest&) {},
       {"apks/x86_64/musl-1.2.apk", "efi/boot/bootx64.efi", "apks/x86_64/APKINDEX.tar.gz", "boot/vmlinuz-lts", kList,
        "stagebox.apkovl.tar.gz", "version.json"}},
      {"same size, other content", false,
       [](MountedFlashUpdateTest& t) {
         t.card_as_image();
         // The length stays at 9000, so only the content can reveal the difference.
         t.put("boot/vmlinuz-lts", std::string(9000, 'x'));
       },
       {"boot/vmlinuz-lts", kList}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Every case starts from a bare folder; otherwise files of the previous case would make the
    // empty card look filled.
    fs::remove_all(card_);
    fs::create_directories(card_);
    load(release_payload(), c.is_signed);
    c.prepare(*this);
    UpdateReport report;
    // Leftover values show that the update resets the report: the up-to-date case must end with 0
    // bytes and an empty list.
    report.bytes = 99;
    report.written = {"stale"};
    std::string error;
    std::vector<std::string> stages;
    ASSERT_TRUE(update(report, error, &stages)) << error;
    EXPECT_EQ(report.written, c.written);
    uint64_t bytes = 0;
    // Whole file sizes are summed, list and signature too. A short package on a signed release
    // therefore counts 5000 bytes, the list's length and 9 for "signature".
    for (const std::string& p : c.written) bytes += image_files_[p].size();
    EXPECT_EQ(report.bytes, bytes);
    // Checks files that were not written as well, so an update that damaged an untouched one would
    // show.
    for (const auto& [path, content] : image_files_) EXPECT_EQ(test::read_file(card_ + "/" + path), content) << path;
    EXPECT_FALSE(fs::exists(card_ + "/.kel-flash/stage"));
    ASSERT_FALSE(stages.empty());
    // A card holding release files has them compared first; an empty card has nothing to hash.
    EXPECT_EQ(stages.front(), c.written.size() == 7 ? "write_files" : "flash_compare");
    if (!c.written.empty()) {
      EXPECT_EQ(stages.back(), "write_files");
    }
    EXPECT_TRUE(is_valid_stagebox_mount(card_, 1 << 30));
  }
}

// Cleanup runs even when no file had to be written. Leftovers under apks and boot go, along with
// the empty live folder, while files in the card's root and under stagebox stay.
TEST_F(MountedFlashUpdateTest, StaleFilesGoWithCaseFoldedNamesAndEmptyLiveFolder) {
  load(release_payload(), false);
  card_as_image();
  put("apks/x86_64/old.apk", "old");
  put("boot/old-kernel", "old");
  put("readme.txt", "keep");
  put("stagebox/settings.json", "keep");
  fs::create_directories(card_ + "/live");
  fs::create_directories(card_ + "/apks/legacy");
  put("apks/legacy/gone.apk", "old");
  // A folder link inside a cleaned folder is not followed: what it points at stays.
  put("elsewhere/important.apk", "keep");
  // The relative target is resolved from apks/x86_64, so two steps up lead to the card's own
  // elsewhere folder.
  fs::create_directory_symlink("../../elsewhere", card_ + "/apks/x86_64/link");

  UpdateReport report;
  std::string error;
  ASSERT_TRUE(update(report, error)) << error;
  EXPECT_TRUE(report.written.empty());
  EXPECT_FALSE(fs::exists(card_ + "/apks/x86_64/old.apk"));
  EXPECT_FALSE(fs::exists(card_ + "/boot/old-kernel"));
  EXPECT_FALSE(fs::exists(card_ + "/apks/legacy/gone.apk"));
  EXPECT_TRUE(fs::is_directory(card_ + "/apks/legacy"));  // emptied folders stay
  EXPECT_FALSE(fs::exists(card_ + "/live"));
  EXPECT_EQ(test::read_file(card_ + "/readme.txt"), "keep");
  EXPECT_EQ(test::read_file(card_ + "/stagebox/settings.json"), "keep");
  EXPECT_EQ(test::read_file(card_ + "/elsewhere/important.apk"), "keep");

  // A FAT card keeps names as they were written; the release lists them in lower case.
  fs::rename(card_ + "/efi/boot/bootx64.efi", card_ + "/efi/boot/BOOTX64.EFI");
  // An upper-case name is no protection by itself: this one matches no release path in any case
  // and has to go.
  put("boot/VMLINUZ-OLD", "old");
  // Called directly, so the cleanup is tested without an update writing files first.
  remove_stale_files(card_, release_);
  EXPECT_TRUE(fs::exists(card_ + "/efi/boot/BOOTX64.EFI"));
  EXPECT_FALSE(fs::exists(card_ + "/boot/VMLINUZ-OLD"));
}

TEST_F(MountedFlashUpdateTest, RefusedPathsAndBrokenImages) {
  load(release_payload(), false);
  card_as_image();
  // Leaves real work pending. If a bad path were merely skipped, this package would be replaced
  // and the check below would fail.
  put("apks/x86_64/musl-1.2.apk", "short");
  for (const std::string bad : {"../x", "/etc/x", "stagebox/settings.json", "Stagebox/x", "a/./b", ".kel-flash/x"}) {
    SCOPED_TRACE(bad);
    ReleaseInfo release = release_;
    // One bad entry among good ones is enough to refuse the whole release.
    release.files[bad] = digest_of("x");
    int progress_calls = 0;
    UpdateReport report;
    std::string error;
    EXPECT_FALSE(update_mounted_flash(*image_, release, card_,
                                      [&](uint64_t, uint64_t, const std::string&) { ++progress_calls; }, report, &error));
    EXPECT_EQ(error, "недопустимый путь: " + bad);
    EXPECT_EQ(progress_calls, 0);  // refused before any card file was read
    EXPECT_EQ(test::read_file(card_ + "/apks/x86_64/musl-1.2.apk"), "short");
  }

  // The image's file differs from its own release list: nothing live changes, the stage goes.
  ReleaseInfo lying = release_;
  // The image's package no longer hashes to the listed digest. The mismatch is found before the
  // live file is replaced, so the card keeps "short".
  lying.files["apks/x86_64/musl-1.2.apk"] = digest_of("something else");
  UpdateReport report;
  std::string error;
  EXPECT_FALSE(update_mounted_flash(*image_, lying, card_, nullptr, report, &error));
  EXPECT_EQ(error,
            "файл apks/x86_64/musl-1.2.apk в образе не совпал со списком релиза — образ повреждён, скачайте заново");
  EXPECT_EQ(test::read_file(card_ + "/apks/x86_64/musl-1.2.apk"), "short");
  EXPECT_TRUE(report.written.empty());
  EXPECT_FALSE(fs::exists(card_ + "/.kel-flash/stage"));

  // One path doesn't exist and the other is a regular file; both give the same error, as neither
  // is a folder.
  for (const std::string& mount : {dir_.file("missing"), dir_.file("plain")}) {
    test::write_file(dir_.file("plain"), "x");
    EXPECT_FALSE(update_mounted_flash(*image_, release_, mount, nullptr, report, &error));
    EXPECT_EQ(error, "флешка не смонтирована: " + mount);
  }
}

// Covers links in the place of a target folder, of its subfolder and of the staging folder.
TEST_F(MountedFlashUpdateTest, FolderLinksOnTheCardNeverLeadTheUpdateOutside) {
  load(release_payload(), false);
  const std::string outside = dir_.file("outside");
  struct Case {
    const char* what;
    std::string link;  // a folder of the card made a link to the outside folder
  };
  const Case cases[] = {
      {"package folder", "apks"}, {"package subfolder", "apks/x86_64"}, {"staging folder", ".kel-flash"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Removing a tree deletes a link itself, not what it points at, so the outside folder is
    // cleared separately.
    fs::remove_all(card_);
    fs::remove_all(outside);
    fs::create_directories(outside);
    card_as_image();
    // Without an outdated file there would be nothing to stage or write, and the links would
    // hardly be put to the test.
    put("boot/vmlinuz-lts", "old kernel");
    fs::remove_all(card_ + "/" + c.link);
    fs::create_directory_symlink(outside, card_ + "/" + c.link);
    UpdateReport report;
    std::string error;
    // The result is ignored: the update may refuse or succeed, provided that nothing lands outside
    // and the link is still a link.
    update(report, error);
    std::vector<std::string> written_outside;
    for (const auto& entry : fs::recursive_directory_iterator(outside)) written_outside.push_back(entry.path());
    // The streamed front() is evaluated only when the check fails, and then the list has an entry.
    EXPECT_TRUE(written_outside.empty()) << written_outside.front();
    EXPECT_TRUE(fs::is_symlink(card_ + "/" + c.link));
  }
}

// Runs body in a child process with a mount namespace of its own; its exit status.
int in_private_mount_namespace(const std::function<int()>& body) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    // Making every mount private keeps the child's mounts from spreading to the rest of the
    // system. Exit status 77 means the setup was not permitted, and callers turn it into a skip.
    // The child leaves through _exit, so it doesn't run the parent's remaining tests or exit
    // handlers.
    if (::unshare(CLONE_NEWNS) != 0 || ::mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) ::_exit(77);
    ::_exit(body());
  }
  int status = 0;
  // A failed fork or wait, or a child killed by a signal, gives -1. That is neither 0 nor 77, so a
  // crash fails the test instead of skipping it.
  if (pid < 0 || ::waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

TEST_F(MountedFlashUpdateTest, AWriteProtectedCardFailsAtTheStagingFolder) {
  load(release_payload(), false);
  card_as_image();
  put("boot/vmlinuz-lts", "old kernel");
  const int status = in_private_mount_namespace([&] {
    // A bind mount takes the read-only flag in a second, remount step. Unlike file permissions, it
    // also stops root from writing.
    if (::mount(card_.c_str(), card_.c_str(), nullptr, MS_BIND, nullptr) != 0 ||
        ::mount(nullptr, card_.c_str(), nullptr, MS_BIND | MS_REMOUNT | MS_RDONLY, nullptr) != 0)
      return 77;
    UpdateReport report;
    std::string error;
    // Checks inside the child can't report to the parent's test, so the outcome is coded: 1 for an
    // update that succeeded, 2 for the wrong error text.
    if (update_mounted_flash(*image_, release_, card_, nullptr, report, &error)) return 1;
    return error == "не создать каталог на флешке (защищена от записи?): Read-only file system" ? 0 : 2;
  });
  if (status == 77) GTEST_SKIP() << "no private mount namespace here";
  EXPECT_EQ(status, 0);
  // Read from the parent, where the card folder was never mounted read-only.
  EXPECT_EQ(test::read_file(card_ + "/boot/vmlinuz-lts"), "old kernel");
}

TEST_F(MountedFlashUpdateTest, AVfatLoopMountIsUpdatedAndItsNamesFoldCase) {
  load(release_payload(), false);
  const std::string volume = dir_.file("volume.img");
  // The volume starts as the image plus one stale package and an outdated kernel, so one update
  // has to delete, replace and leave files alone.
  Files card_files = image_files_;
  card_files["apks/x86_64/old.apk"] = "old";
  card_files["boot/vmlinuz-lts"] = "old kernel";
  ASSERT_TRUE(test::build_card_image(dir_, volume, card_files, false));
  fs::create_directories(card_);
  const int status = in_private_mount_namespace([&] {
    // Any mount failure counts as unsupported and ends in a skip.
    if (test::run_tool({"mount", "-o", "loop", "-t", "vfat", volume, card_}) != 0) return 77;
    UpdateReport report;
    std::string error;
    const bool ok = update_mounted_flash(*image_, release_, card_, nullptr, report, &error);
    // The kernel has rank 3 and the list 5, hence this order. The upper-case lookup succeeds
    // because vfat ignores case. All of it is evaluated before the unmount, after which card_
    // would be an empty folder again.
    const bool right = ok && report.written == std::vector<std::string>{"boot/vmlinuz-lts", ".kel-release/MANIFEST.sha256"} &&
                       !fs::exists(card_ + "/apks/x86_64/old.apk") && fs::exists(card_ + "/EFI/BOOT/BOOTX64.EFI") &&
                       test::read_file(card_ + "/boot/vmlinuz-lts") == std::string(9000, 'k');
    ::umount(card_.c_str());
    return right ? 0 : 1;
  });
  if (status == 77) GTEST_SKIP() << "the kernel grants no vfat loop mount here";
  EXPECT_EQ(status, 0);
}

TEST(StageboxMount, WhatMakesAMountAStageboxCard) {
  test::TempDir dir;
  const std::string card = dir.file("card");
  // The content is a bare "x", so the check can't depend on what these files contain.
  auto put = [&](const std::string& rel) {
    fs::create_directories(fs::path(card + "/" + rel).parent_path());
    test::write_file(card + "/" + rel, "x");
  };
  put(".kel-release/MANIFEST.sha256");
  put("efi/boot/bootx64.efi");
  put("boot/vmlinuz-lts");
  // The size limit includes its own value: 0x80000000 bytes, or 2 GiB, passes and one byte more is
  // refused.
  EXPECT_TRUE(is_valid_stagebox_mount(card, 0x80000000ULL));
  EXPECT_FALSE(is_valid_stagebox_mount(card, 0x80000001ULL));
  EXPECT_FALSE(is_valid_stagebox_mount("", 1));
  // This one extra file turns a valid card into a refused one, even at a tiny size.
  put("apks/.boot_repository");
  EXPECT_FALSE(is_valid_stagebox_mount(card, 1));
  // Taken away again so that the last refusal can come only from the missing boot loader.
  fs::remove(card + "/apks/.boot_repository");
  fs::remove(card + "/efi/boot/bootx64.efi");
  EXPECT_FALSE(is_valid_stagebox_mount(card, 1));
}

}  // namespace
}  // namespace kel::driver::flash
