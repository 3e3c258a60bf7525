/*
 * Checks the hooks through which flashing touches the machine: listing the disks that may be
 * overwritten, writing an image to one, providing the update key and asking for an image file. The
 * listing runs on a made-up sysfs tree, and once on the real machine with lsblk as the yardstick.
 * The write tests hand over the descriptor of a plain file where a raw device would be, so no disk
 * is written. The last test runs the built kel-authopen as root, with a socket pair to catch any
 * descriptor it sends.
 */
#include "panel/app/flash_hooks.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "panel/flash/progress_file.h"
#include "platform/dialogs.h"
#include "platform/process.h"
#include "platform/raw_disk_opener.h"
#include "tests/panel/flash/card_image_fixture.h"
#include "tests/support/sysfs_fixture.h"
#include "tests/support/temp_dir.h"

namespace kel::driver {
namespace {

namespace fs = std::filesystem;
using test::FixtureSysfs;
using test::kSataTree;
using test::kUsbTree;

void make_stagebox_card(const std::string& mount) {
  // These files make a mount count as a stagebox card. Their content is a mere "x", so presence is
  // what matters, and the listing test removes the kernel to spoil one card.
  for (const char* rel : {".kel-release/MANIFEST.sha256", "efi/boot/bootx64.efi", "boot/vmlinuz-lts"}) {
    fs::create_directories(fs::path(mount + "/" + rel).parent_path());
    test::write_file(mount + "/" + rel, "x");
  }
}

TEST(UsbDiskList, ExternalWholeDisksWithTheirStageboxVolumes) {
  FixtureSysfs sysfs;
  const std::string root = sysfs.root();
  // Sizes are in sectors of 512 bytes: 31,116,288 sectors are about 15.9 GB. The disk is not
  // marked removable and qualifies by being on USB.
  sysfs.add(kUsbTree, "sdb", 31'116'288, false, "Flash Disk");
  sysfs.add_partition(kUsbTree, "sdb", "sdb1", 4'000'000);
  // The trailing blank and newline must be trimmed for the vendor and model to join as "Generic
  // Flash Disk".
  test::write_file(root + "/sys/class/block/sdb/device/vendor", "Generic \n");
  // Neither removable nor on USB, so this counts as internal and must not be listed.
  sysfs.add(kSataTree, "sda", 1'000'215'216, false, "SSD");
  sysfs.add_partition(kSataTree, "sda", "sda1", 1'000'000);
  // Not on USB, but removable, which is enough. It has no vendor or model, so its name falls back
  // to "USB".
  sysfs.add("platform/mmc0/mmc_host/mmc0/mmc0:0001", "mmcblk0", 62'333'952, true);
  sysfs.add_partition("platform/mmc0/mmc_host/mmc0/mmc0:0001", "mmcblk0", "mmcblk0p1", 4'000'000);
  sysfs.add("virtual", "loop0", 1000, true);
  sysfs.add("virtual", "dm-0", 1000, true);
  // 300,000,000,000 / 512 gives 585,937,500 sectors, a disk above the limit of 256,000,000,000
  // bytes.
  sysfs.add(kUsbTree + std::string("/x"), "sdc", 300'000'000'000ull / 512, false, "Big");
  sysfs.add(kUsbTree + std::string("/y"), "sdd", 8'000'000, true);
  // 8,000,000 sectors are 4,096,000,000 bytes and exceed 2 GiB (2,147,483,648); the 4,000,000 of
  // sdb1 are 2,048,000,000 and fit.
  sysfs.add_partition(kUsbTree + std::string("/y"), "sdd", "sdd1", 8'000'000);
  // sdb1 holds a valid card, mmcblk0p1 one that lacks its kernel, sdd1 a valid card on a volume
  // too big for a stagebox card (over 2 GiB).
  make_stagebox_card(root + "/media/u/STAGEBOX");
  make_stagebox_card(root + "/media/u/OTHER");
  fs::remove(root + "/media/u/OTHER/boot/vmlinuz-lts");
  make_stagebox_card(root + "/media/u/BIG");
  fs::create_directories(root + "/proc/self");
  // Ties each partition to the folder of its fake card. The mount points are written without the
  // fixture's root, and the listing has to put it in front, as the expected stagebox path shows.
  test::write_file(root + "/proc/self/mountinfo",
                   "22 1 8:1 / / rw,relatime shared:1 - ext4 /dev/sda1 rw\n"
                   "40 22 8:17 / /media/u/STAGEBOX rw,nosuid - vfat /dev/sdb1 rw,fmask=0022\n"
                   "41 22 179:1 / /media/u/OTHER rw shared:5 - vfat /dev/mmcblk0p1 rw\n"
                   "42 22 8:49 / /media/u/BIG rw - vfat /dev/sdd1 rw\n");
  const std::string labels = root + "/dev/disk/by-label";
  fs::create_directories(labels);
  // The STAGEBOX label on each partition in turn: only a valid card below 2 GiB is marked.
  const std::pair<std::string, std::string> turns[] = {
      {"sdb1", "sdb"}, {"mmcblk0p1", ""}, {"sdd1", ""}, {"sda1", ""}};
  for (const auto& [partition, marked] : turns) {
    SCOPED_TRACE(partition);
    // In the first turn there is no link yet; fs::remove then returns false without an error.
    fs::remove(labels + "/STAGEBOX");
    // The relative target leads from dev/disk/by-label up to dev, so the label names dev/sdb1 in
    // the first turn.
    fs::create_symlink("../../" + partition, labels + "/STAGEBOX");
    const std::vector<flash::DiskInfo> disks = list_usb_disks();
    // Has to be an ASSERT, since the lines below index three entries.
    ASSERT_EQ(disks.size(), 3u);  // not the internal, loop, device-mapper, partition or 300 GB ones
    const std::vector<std::string> ids = {disks[0].id, disks[1].id, disks[2].id};
    // The ids come out sorted: mmcblk0 was added after sdb but stands first.
    EXPECT_EQ(ids, (std::vector<std::string>{"mmcblk0", "sdb", "sdd"}));
    // An empty marked matches no id, so in those turns every disk must have an empty stagebox.
    for (const flash::DiskInfo& d : disks)
      EXPECT_EQ(d.stagebox, d.id == marked ? root + "/media/u/STAGEBOX" : "") << d.id;
    EXPECT_EQ(disks[0].name, "USB");
    EXPECT_EQ(disks[0].size, 62'333'952ull * 512);
    EXPECT_EQ(disks[1].name, "Generic Flash Disk");
    EXPECT_EQ(disks[2].name, "USB");
  }
}

// The disks lsblk reports that pass the same filter: whole disks, not virtual, removable or on
// USB, with a medium of at most 256,000,000,000 bytes.
std::set<std::string> lsblk_external_disks(bool* ok) {
  // ok stays false on each early return, so an lsblk that is missing or fails is told apart from a
  // machine that has no matching disk.
  std::string lsblk;
  for (const char* p : {"/usr/bin/lsblk", "/bin/lsblk"})
    if (::access(p, X_OK) == 0) lsblk = p;
  *ok = false;
  std::set<std::string> names;
  if (lsblk.empty()) return names;
  const platform::ProcessResult run =
      platform::run_process({lsblk, "-J", "-b", "-d", "-o", "NAME,SIZE,RM,TRAN,TYPE"}, std::chrono::seconds(20));
  if (!run.succeeded()) return names;
  // With exceptions turned off, broken output gives a discarded value, which the is_object check
  // below rejects.
  const nlohmann::json doc = nlohmann::json::parse(run.output, nullptr, false);
  if (!doc.is_object() || !doc.contains("blockdevices")) return names;
  for (const auto& d : doc["blockdevices"]) {
    const std::string name = d.value("name", "");
    if (d.value("type", "") != "disk") continue;
    bool virtual_device = false;
    // Compared with the start of the name only: "dm-0" and "loop7" match, while "sdb" does not
    // start with "sr".
    for (const char* prefix : {"loop", "ram", "zram", "dm-", "md", "nbd", "sr"})
      if (name.rfind(prefix, 0) == 0) virtual_device = true;
    if (virtual_device) continue;
    const auto& rm = d["rm"];
    // rm is accepted as a JSON boolean or as the text "1", since lsblk versions differ in how they
    // print it.
    const bool removable = rm.is_boolean() ? rm.get<bool>() : (rm.is_string() && rm.get<std::string>() == "1");
    const bool usb = d["tran"].is_string() && d["tran"].get<std::string>() == "usb";
    // The size may likewise be a number or text. Anything else, such as null, becomes 0 and is
    // dropped by the lower bound below.
    const uint64_t size = d["size"].is_number() ? d["size"].get<uint64_t>()
                                                : std::stoull(d["size"].is_string() ? d["size"].get<std::string>() : "0");
    if ((removable || usb) && size >= 1 && size <= 256'000'000'000ull) names.insert(name);
  }
  *ok = true;
  return names;
}

TEST(UsbDiskList, OnThisMachineEqualsLsblkFilteredAlike) {
  // Unsets the variable for the whole test, so that the listing reads the real system like lsblk
  // does.
  test::ScopedEnv real_root("KEL_SYSTEM_ROOT", nullptr);
  bool ok = false;
  const std::set<std::string> expected = lsblk_external_disks(&ok);
  if (!ok) GTEST_SKIP() << "lsblk gave no answer here";
  std::set<std::string> ours;
  for (const flash::DiskInfo& d : list_usb_disks()) ours.insert(d.id);
  EXPECT_EQ(ours, expected);
}

// An opener handed to the writer by the test: the descriptor of a plain file, or a refusal.
struct TestOpener {
  explicit TestOpener(std::string file_ = "", std::string text_ = "", bool dismissed_ = false, int flags_ = O_RDWR)
      : file(std::move(file_)), text(std::move(text_)), dismissed(dismissed_), flags(flags_) {}
  std::string file;
  std::string text;
  bool dismissed;
  int flags;
  std::vector<std::string> asked;
  platform::RawDiskOpener opener() {
    // The function holds a pointer to this object, so the object must stay in place while the
    // writer uses it; asked is filled through that pointer.
    return [this](const std::string& device) {
      asked.push_back(device);
      platform::RawDiskOpenResult r;
      // Without a file the result keeps its default descriptor, which is the refusal case. Passing
      // O_RDONLY in flags gives a descriptor that opens but takes no writes.
      if (!file.empty()) r.fd = ::open(file.c_str(), flags | O_CLOEXEC);
      r.text = text;
      r.dismissed = dismissed;
      return r;
    };
  }
};

class PrivilegedWriteTest : public ::testing::Test {
 protected:
  FixtureSysfs sysfs_;
  test::TempDir dir_;
  // Members are initialised in the order they are declared, so dir_ has to stay above the paths
  // built from it.
  std::string image_ = dir_.file("card.img.gz");
  std::string raw_ = dir_.file("card.img");
  std::string progress_ = dir_.file("progress");
  std::vector<std::string> ejected_;
  // Records the disk instead of ejecting it, so the tests can tell whether and how often that was
  // asked.
  std::function<void(const std::string&)> eject_ = [this](const std::string& disk) { ejected_.push_back(disk); };

  void SetUp() override {
    // 200,000 sectors are 102,400,000 bytes, ample for the 40 MiB image. sda is there as the
    // internal disk that must be refused.
    sysfs_.add(kUsbTree, "sdb", 200'000, false, "Flash Disk");
    sysfs_.add(kSataTree, "sda", 1'000'215'216, false, "SSD");
    ASSERT_TRUE(test::build_card_image(dir_, raw_, {{"boot/vmlinuz-lts", "kernel"}}));
    ASSERT_TRUE(test::gzip_card_image(raw_, image_));
  }
};

TEST_F(PrivilegedWriteTest, WritesAndVerifiesThroughTheOpenersDescriptor) {
  const std::string target = dir_.file("target");
  // One MiB longer than the image and filled with 0xff, so zero blocks of the image that were
  // skipped instead of written would show in the comparison.
  ASSERT_TRUE(test::write_file(target, std::string(41 << 20, '\xff')));
  TestOpener t(target);
  std::string error;
  EXPECT_TRUE(write_image_privileged(image_, "sdb", progress_, &error, t.opener(), eject_)) << error;
  EXPECT_EQ(ejected_, std::vector<std::string>{"sdb"});
  // The caller names the disk "sdb", and the opener must be asked just once, for the path under
  // /dev.
  EXPECT_EQ(t.asked, std::vector<std::string>{"/dev/sdb"});
  // The source is the compressed file, so comparing with the raw image also proves that it was
  // unpacked on the way.
  EXPECT_EQ(test::read_file(target).substr(0, 40 << 20), test::read_file(raw_));
}

TEST_F(PrivilegedWriteTest, RefusalsAndTheirTexts) {
  struct Case {
    std::string what, disk;
    TestOpener opener;
    std::string error;
    bool opener_asked;  // and the disk ejected afterwards
  };
  const std::string small = dir_.file("small");
  test::write_file(small, std::string(4096, '\0'));
  // The first two are refused before the opener is asked, so nobody sees a password prompt for
  // them and nothing is ejected. A dismissed prompt has a text of its own; a denial appends what
  // the opener said.
  Case cases[] = {
      {"internal disk", "sda", TestOpener(), "диск sda не внешняя USB-флешка", false},
      {"partition", "sdb1", TestOpener(), "диск sdb1 не внешняя USB-флешка", false},
      {"dismissed", "sdb", TestOpener("", "", true), "запись отменена (окно пароля закрыто)", true},
      {"denied", "sdb", TestOpener("", "Not authorized"),
       "запись отменена или доступ к диску не выдан: Not authorized", true},
  };
  for (Case& c : cases) {
    std::string error;
    // The list belongs to the fixture and is shared by the cases, so it is emptied before each
    // one.
    ejected_.clear();
    // The loop takes the case by reference, so the opener records into the same object that is
    // checked below.
    EXPECT_FALSE(write_image_privileged(image_, c.disk, progress_, &error, c.opener.opener(), eject_)) << c.what;
    EXPECT_EQ(error, c.error) << c.what;
    EXPECT_EQ(c.opener.asked.size(), c.opener_asked ? 1u : 0u) << c.what;
    EXPECT_EQ(ejected_.size(), c.opener_asked ? 1u : 0u) << c.what;
  }
  // The writer fails (the descriptor takes no writes): the error is the progress line's text
  // after "ошибка: ", and the disk is ejected.
  TestOpener read_only(small, "", false, O_RDONLY);
  std::string error;
  ejected_.clear();
  EXPECT_FALSE(write_image_privileged(image_, "sdb", progress_, &error, read_only.opener(), eject_));
  EXPECT_EQ(ejected_, std::vector<std::string>{"sdb"});
  const std::string line = test::read_file(progress_);
  // Must stop the test on failure, because the position found is used in arithmetic on the next
  // line.
  ASSERT_NE(line.find("ошибка: "), std::string::npos) << line;
  // The prefix is measured by its size in bytes; its Cyrillic letters take two bytes each in
  // UTF-8, so counting letters would cut in the wrong place.
  std::string expected = line.substr(line.find("ошибка: ") + std::string("ошибка: ").size());
  while (!expected.empty() && expected.back() == '\n') expected.pop_back();
  EXPECT_EQ(error, expected);
  EXPECT_FALSE(error.empty());
}

class UpdateKeyTest : public ::testing::Test {
 protected:
  test::TempDir dir_;
  // Points the system root at a folder not created yet, so no site key exists until a test writes
  // one.
  test::ScopedEnv root_{"KEL_SYSTEM_ROOT", dir_.file("root").c_str()};
  std::string resources_ = dir_.file("resources");
  // Not created in SetUp, so providing a key has to create the folder and its parent.
  std::string dest_ = dir_.file("config/KelvaneAudio");
  std::string key_path_ = dest_ + "/panel_update_key";

  void SetUp() override { fs::create_directories(resources_); }
  static mode_t mode_of(const std::string& p) {
    struct stat st{};
    // Returns 0 for a missing file, which can never equal the expected 0600. Through lstat a link
    // would show its own mode.
    return ::lstat(p.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
  }
};

TEST_F(UpdateKeyTest, SourcesAndCopies) {
  // No resource, an empty one, an oversized one, a link: no key.
  EXPECT_EQ(provide_update_key(update_key_source(resources_), dest_), "");
  EXPECT_EQ(provide_update_key(update_key_source(""), dest_), "");
  test::write_file(resources_ + "/panel_update_key", "");
  EXPECT_EQ(provide_update_key(update_key_source(resources_), dest_), "");
  // 16,385 bytes, one more than 16 KiB.
  test::write_file(resources_ + "/panel_update_key", std::string(16 * 1024 + 1, 'k'));
  EXPECT_EQ(provide_update_key(update_key_source(resources_), dest_), "");
  EXPECT_FALSE(fs::exists(key_path_));

  // The packaged key is copied with mode 0600.
  test::write_file(resources_ + "/panel_update_key", "PACKAGED KEY\n");
  ASSERT_EQ(provide_update_key(update_key_source(resources_), dest_), key_path_);
  EXPECT_EQ(test::read_file(key_path_), "PACKAGED KEY\n");
  EXPECT_EQ(mode_of(key_path_), 0600u);

  // An equal copy only gets its mode back.
  ::chmod(key_path_.c_str(), 0644);
  struct stat before{};
  ::stat(key_path_.c_str(), &before);
  ASSERT_EQ(provide_update_key(update_key_source(resources_), dest_), key_path_);
  struct stat after{};
  ::stat(key_path_.c_str(), &after);
  // The same inode proves that the equal copy was left in place and not replaced by a new file.
  EXPECT_EQ(after.st_ino, before.st_ino);
  EXPECT_EQ(mode_of(key_path_), 0600u);

  // A site key takes the packaged one's place.
  fs::create_directories(dir_.file("root/etc/KelvaneAudio"));
  test::write_file(dir_.file("root/etc/KelvaneAudio/panel_update_key"), "SITE KEY\n");
  // The packaged key is still present, so this shows that the site key is preferred, not merely
  // used for want of another.
  EXPECT_EQ(update_key_source(resources_), dir_.file("root/etc/KelvaneAudio/panel_update_key"));
  ASSERT_EQ(provide_update_key(update_key_source(resources_), dest_), key_path_);
  EXPECT_EQ(test::read_file(key_path_), "SITE KEY\n");
  EXPECT_EQ(mode_of(key_path_), 0600u);

  // A link at the target is refused and what it points at stays untouched; so is a linked source.
  const std::string victim = dir_.file("victim");
  test::write_file(victim, "victim");
  fs::remove(key_path_);
  fs::create_symlink(victim, key_path_);
  // Writing through the link would overwrite the victim, so the call has to fail and leave both
  // link and target as they are.
  EXPECT_EQ(provide_update_key(update_key_source(resources_), dest_), "");
  EXPECT_EQ(test::read_file(victim), "victim");
  EXPECT_TRUE(fs::is_symlink(key_path_));
  fs::remove(key_path_);
  // The site key must go first; while it exists it is the source, and the linked resource would
  // never be looked at.
  fs::remove(dir_.file("root/etc/KelvaneAudio/panel_update_key"));
  fs::remove(resources_ + "/panel_update_key");
  fs::create_symlink(victim, resources_ + "/panel_update_key");
  // The earlier copy was removed above and this call provides nothing, so dest_ has to be empty
  // for the check that follows.
  EXPECT_EQ(provide_update_key(update_key_source(resources_), dest_), "");
  // No temporary copy is left behind.
  for (const auto& e : fs::directory_iterator(dest_)) ADD_FAILURE() << e.path();
}

TEST_F(UpdateKeyTest, PresentExactlyWhenProvideWouldTakeIt) {
  struct Case {
    const char* name;
    std::string content;  // empty with link: a link to a good key
    bool link;
    bool want;
  };
  const Case cases[] = {
      {"missing", "", false, false},
      {"empty", "", false, false},
      {"a key", "KEY\n", false, true},
      {"over 16 KiB", std::string(16 * 1024 + 1, 'k'), false, false},
      {"a link to a key", "", true, false},
  };
  const std::string source = resources_ + "/panel_update_key";
  test::write_file(dir_.file("good"), "KEY\n");
  EXPECT_FALSE(update_key_present(""));
  for (const Case& c : cases) {
    // Removes a link itself and not its target, so the good key survives and each case starts
    // without a source.
    fs::remove(source);
    // "missing" and "empty" both have empty content, so the name decides whether a file is written
    // at all.
    if (c.link) fs::create_symlink(dir_.file("good"), source);
    else if (std::string(c.name) != "missing") test::write_file(source, c.content);
    EXPECT_EQ(update_key_present(source), c.want) << c.name;
    // Ties the two functions together: a change to the rules of one alone fails here.
    EXPECT_EQ(update_key_present(source), !provide_update_key(source, dest_).empty()) << c.name;
  }
}

TEST(ImagePicker, AsksForGzAndImgFilesInTheUsersLanguageAndReturnsTheAnswer) {
  std::vector<platform::dialogs::FilePickRequest> asked;
  // The hook refers to local variables, so it is taken out again below, before they go out of
  // scope.
  platform::dialogs::set_file_pick_hook([&](const platform::dialogs::FilePickRequest& r) {
    asked.push_back(r);
    // The request is stored first, so a size of 1 means the first call. That one gets a path, the
    // second an empty answer, as after a cancel.
    return asked.size() == 1 ? std::string("/media/u/kelvane-stagebox-2024.06.0.img.gz") : std::string();
  });
  {
    test::ScopedEnv language("LANGUAGE", "ru:en");
    EXPECT_EQ(pick_image_file(), "/media/u/kelvane-stagebox-2024.06.0.img.gz");
  }
  {
    // LANGUAGE outranks LC_ALL when messages are chosen, so it has to be unset for the British
    // locale to count.
    test::ScopedEnv language("LANGUAGE", nullptr), all("LC_ALL", "en_GB.UTF-8");
    EXPECT_EQ(pick_image_file(), "");
  }
  platform::dialogs::set_file_pick_hook(nullptr);
  ASSERT_EQ(asked.size(), 2u);
  EXPECT_EQ(asked[0].title, "Образ флешки коробки: kelvane-stagebox-<версия>.img.gz");
  EXPECT_EQ(asked[1].title, "Stagebox flash image: kelvane-stagebox-<version>.img.gz");
  EXPECT_EQ(asked[0].patterns, (std::vector<std::string>{"*.gz", "*.img"}));
  EXPECT_FALSE(asked[0].folders);
  // The second request, recorded in English, is turned into a command line: the title serves again
  // as the filter's name, and the patterns follow it separated by blanks.
  EXPECT_EQ(platform::dialogs::zenity_arguments("/usr/bin/zenity", asked[1]),
            (std::vector<std::string>{"/usr/bin/zenity", "--file-selection",
                                      "--title=Stagebox flash image: kelvane-stagebox-<version>.img.gz",
                                      "--file-filter=Stagebox flash image: kelvane-stagebox-<version>.img.gz | *.gz *.img"}));
  // Without a display the picker answers as cancelled.
  test::ScopedEnv display("DISPLAY", nullptr), wayland("WAYLAND_DISPLAY", nullptr);
  // The hook is gone by now, so this goes through the real picker, which must return without a
  // display to ask on.
  EXPECT_EQ(pick_image_file(), "");
}

// Runs the built kel-authopen on a device path; its exit status, and whether a descriptor came.
int run_authopen(const std::string& device, bool* got_descriptor, std::string* output) {
  int pair[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) return -1;
  platform::ProcessOptions options;
  // The helper's standard output is one end of the socket pair, because a descriptor can be passed
  // over a Unix socket but not over a plain pipe.
  options.stdout_fd = pair[1];
  const platform::ProcessResult run = platform::run_process(
      {std::string(KEL_BUILD_DIR) + "/panel/kel-authopen", "-stdoutpipe", "-o", "2", device}, std::chrono::seconds(20),
      options);
  ::close(pair[1]);
  // Our copy of the helper's end is closed just before, so if nothing was sent this meets the end
  // of the stream instead of waiting.
  const int fd = platform::receive_descriptor(pair[0]);
  ::close(pair[0]);
  *got_descriptor = fd >= 0;
  if (fd >= 0) ::close(fd);
  *output = run.output;
  // A helper that did not start gives -1, which cannot be mistaken for its refusal status 1.
  return run.started ? run.exit_status : -1;
}

TEST(AuthopenHelper, RefusesWhatIsNoWholeExternalDiskEvenAsRoot) {
  if (::geteuid() != 0) GTEST_SKIP() << "the helper runs as root";
  test::TempDir dir;
  const std::string plain = dir.file("plain.img");
  ASSERT_TRUE(test::write_file(plain, std::string(1 << 20, '\0')));
  // A plain file, the same file through a path that begins with /dev/ but leads out of it, and a
  // character device: neither the prefix nor being a device may be enough.
  std::vector<std::string> devices = {plain, "/dev/../" + plain, "/dev/null"};
  // A partition of this machine, when it has one.
  std::error_code ec;
  // The error code form ends the loop quietly when the folder cannot be read; the case is then
  // left out.
  for (fs::directory_iterator it("/sys/class/block", ec), end; !ec && it != end; it.increment(ec))
    if (fs::exists(it->path() / "partition")) {
      devices.push_back("/dev/" + it->path().filename().string());
      break;
    }
  // A loop device over the plain file, when the kernel grants one.
  std::string loop;
  const platform::ProcessResult attach =
      platform::run_process({"/usr/sbin/losetup", "-f", "--show", plain}, std::chrono::seconds(20));
  if (attach.succeeded()) {
    // losetup prints the device it picked, followed by a newline that is cut off here.
    loop = attach.output.substr(0, attach.output.find('\n'));
    devices.push_back(loop);
  }
  for (const std::string& device : devices) {
    // Starts as true, so the check below passes only if run_authopen really set it to false.
    bool got = true;
    std::string output;
    EXPECT_EQ(run_authopen(device, &got, &output), 1) << device << ": " << output;
    EXPECT_FALSE(got) << device;
    EXPECT_NE(output.find(device), std::string::npos) << output;
  }
  bool got = true;
  std::string output;
  EXPECT_EQ(run_authopen("", &got, &output), 1);
  // Leaving out -stdoutpipe is a wrong call and gives 2, unlike the refused devices, which give 1.
  EXPECT_EQ(platform::run_process({std::string(KEL_BUILD_DIR) + "/panel/kel-authopen", "-o", "2", plain},
                                  std::chrono::seconds(20)).exit_status, 2);

  // The panel's opener runs the helper directly as root and hands back its refusal.
  const platform::RawDiskOpener opener =
      platform::make_helper_disk_opener(std::string(KEL_BUILD_DIR) + "/panel/kel-authopen", "", std::chrono::seconds(20));
  // Prefers the loop device, a real block device that only the check for an external disk can turn
  // down.
  const platform::RawDiskOpenResult r = opener(loop.empty() ? plain : loop);
  EXPECT_EQ(r.fd, -1);
  // A refusal by the helper must not look like a password window closed by the user, which has a
  // different text in the panel.
  EXPECT_FALSE(r.dismissed);
  EXPECT_NE(r.text.find("not"), std::string::npos) << r.text;
  // The loop device outlives this process unless it is detached. The checks since it was attached
  // are EXPECTs, so a failure among them still reaches this line.
  if (!loop.empty()) platform::run_process({"/usr/sbin/losetup", "-d", loop}, std::chrono::seconds(20));
}

}  // namespace
}  // namespace kel::driver
