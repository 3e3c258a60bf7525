/*
 * Pins down the three helpers that decide a file-by-file card update: which paths differ from a
 * release, in what order they are installed and which paths are refused. The paths from
 * changed_paths go through install_order, which puts the release list late and version.json last.
 * The inputs are plain maps and strings, so no card or image is needed.
 */
#include "panel/flash/install_order.h"

#include <gtest/gtest.h>

namespace kel::driver::flash {
namespace {

ReleaseInfo order_test_release(bool is_signed) {
  ReleaseInfo r;
  // The kernel's digest is in upper case so that a lower-case twin can show that digests are
  // compared as exact text.
  r.files = {{"apks/a.apk", std::string(64, '1')}, {"version.json", std::string(64, '2')},
             {"boot/vmlinuz-lts", std::string(64, 'A')}};
  r.is_signed = is_signed;
  return r;
}

TEST(ChangedPaths, ComparesDigestTextsAndAddsTheReleaseList) {
  const std::map<std::string, std::string> same = {{"apks/a.apk", std::string(64, '1')},
                                                   {"version.json", std::string(64, '2')},
                                                   {"boot/vmlinuz-lts", std::string(64, 'A')}};
  using V = std::vector<std::string>;
  EXPECT_EQ(changed_paths(order_test_release(true), same, true), V{});
  // With false as the third argument the release list is returned although all digests match; a
  // signed release brings its signature along.
  EXPECT_EQ(changed_paths(order_test_release(false), same, false), V{".kel-release/MANIFEST.sha256"});
  EXPECT_EQ(changed_paths(order_test_release(true), same, false),
            (V{".kel-release/MANIFEST.sha256", ".kel-release/MANIFEST.sha256.sig"}));
  auto target = same;
  target["version.json"] = std::string(64, '3');
  // One changed digest pulls in the list and signature even with true as the third argument. Ranks
  // 5, 5 and 7 give the order.
  EXPECT_EQ(install_order(changed_paths(order_test_release(true), target, true)),
            (V{".kel-release/MANIFEST.sha256", ".kel-release/MANIFEST.sha256.sig", "version.json"}));
  // An upper-case digest in the list never matches the card's lower-case one.
  target = same;
  target["boot/vmlinuz-lts"] = std::string(64, 'a');
  EXPECT_EQ(changed_paths(order_test_release(false), target, true), (V{"boot/vmlinuz-lts", ".kel-release/MANIFEST.sha256"}));
  target.erase("apks/a.apk");
  // A path missing from the target counts as changed, just like a different digest.
  EXPECT_EQ(changed_paths(order_test_release(false), target, true)[0], "apks/a.apk");
}

TEST(InstallOrder, RanksAndOrder) {
  const struct {
    const char* path;
    int rank;
  } ranks[] = {{"version.json", 7}, {"stagebox.apkovl.tar.gz", 6}, {".kel-release/grub.cfg", 5},
               {".kel-release/MANIFEST.sha256", 5}, {"grub.cfg", 4}, {"efi/boot/grub.cfg", 4},
               {"boot/vmlinuz-lts", 3}, {"boot/initramfs-lts", 3}, {"boot/modloop-lts", 3},
               {"apks/x86_64/APKINDEX.tar.gz", 2}, {"APKINDEX.tar.gz", 1}, {"boot/vmlinuz-lts.old", 1},
               {"apks/x86_64/a.apk", 1}, {"Version.json", 1}};
  // Ranks go by exact, case-sensitive names: "Version.json" and "boot/vmlinuz-lts.old" drop to 1.
  for (const auto& r : ranks) EXPECT_EQ(install_rank(r.path), r.rank) << r.path;
  // Equal ranks are sorted by path, so a.apk precedes b.apk.
  EXPECT_EQ(install_order({"apks/b.apk", "version.json", "apks/a.apk", "boot/vmlinuz-lts"}),
            (std::vector<std::string>{"apks/a.apk", "apks/b.apk", "boot/vmlinuz-lts", "version.json"}));
}

TEST(ForbiddenPath, RefusesEscapesAndTheCardsOwnFoldersInAnyCase) {
  // Any name starting with .kel-flash is refused, while stagebox must match a whole folder name:
  // "stageboxes/x" below is allowed.
  const char* forbidden[] = {"", "/etc/x", "a/../b", "a..b", "stagebox", "stagebox/x", ".kel-flash/stage/x",
                             ".kel-flashy", "Stagebox/x", "STAGEBOX", ".KEL-FLASH/stage/x", "./stagebox/x",
                             "a//b", "a/./b", "a/", "a\\b", "a\nb", "a\x7f"};
  for (const char* p : forbidden) EXPECT_TRUE(is_forbidden_path(p)) << p;
  const char* allowed[] = {"stageboxes/x", "boot/vmlinuz-lts", ".kel-release/MANIFEST.sha256", "a.b/c.d",
                           "Папка/файл"};
  for (const char* p : allowed) EXPECT_FALSE(is_forbidden_path(p)) << p;
}

}  // namespace
}  // namespace kel::driver::flash
