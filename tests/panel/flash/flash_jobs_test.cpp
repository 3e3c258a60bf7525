// The card and image jobs run with scripted hooks: pick, inspection, whole-card write with its
// progress file, card update, and a reboot that cannot build its command line.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "crypto/sha256.h"
#include "panel/flash/box_reboot_job.h"
#include "panel/flash/disk_write_job.h"
#include "panel/flash/flash_platform.h"
#include "panel/flash/flash_state.h"
#include "panel/flash/image_jobs.h"
#include "panel/flash/progress_file.h"
#include "tests/panel/flash/card_image_fixture.h"
#include "tests/support/temp_dir.h"

namespace kel::driver::flash::jobs_test {
namespace {

namespace fs = std::filesystem;
using Files = std::map<std::string, std::string>;
using namespace std::chrono_literals;

// A copy of the job state taken at one moment. It shares ownership of the loaded image, so a
// snapshot that is kept also keeps that image and its inflated file alive.
struct Snapshot {
  bool running = false;
  std::string kind, stage, error, message;
  uint64_t done = 0, total = 0;
  std::vector<std::string> written;
  std::shared_ptr<LoadedImage> loaded;
};

Snapshot snapshot() {
  FlashState& s = flash_state();
  std::lock_guard<std::mutex> lock(s.mutex);
  // The values go in by position and must follow the order of Snapshot's fields; two swapped
  // strings or counters would still compile.
  return {s.running, s.kind, s.stage, s.error, s.message, s.done, s.total, s.written, s.loaded};
}

// Waits (bounded) until pred holds for the state.
template <typename Pred>
bool wait_state(Pred pred, std::chrono::milliseconds limit = 20s) {
  // The predicate works on a copy, so the state is not locked while it runs or during the sleep,
  // and the job can move on.
  for (auto end = std::chrono::steady_clock::now() + limit; std::chrono::steady_clock::now() < end;) {
    if (pred(snapshot())) return true;
    std::this_thread::sleep_for(5ms);
  }
  return false;
}

// Runs job as the one background job and waits for its end; the state afterwards.
Snapshot run_job(const std::string& kind, std::function<void()> job) {
  // Only one job can run at a time, so a leftover one has to end before start_job can succeed.
  EXPECT_TRUE(wait_state([](const Snapshot& s) { return !s.running; }));
  EXPECT_TRUE(start_job(kind, std::move(job)));
  // The longer limit leaves room for jobs that inflate and check a 40 MiB image.
  EXPECT_TRUE(wait_state([](const Snapshot& s) { return !s.running; }, 120s));
  return snapshot();
}

std::string digest_of(const std::string& s) { return sha256_hex(std::vector<uint8_t>(s.begin(), s.end())); }

// Four files and a manifest of their digests. The list is complete before the manifest joins the
// map, so it has no line for itself. The same argument gives the same tree, which lets a test lay
// out a card that matches an image.
Files release_files(const std::string& version_json) {
  Files files = {{"apks/x86_64/APKINDEX.tar.gz", "index"},
                 {"boot/vmlinuz-lts", std::string(9000, 'k')},
                 {"stagebox.apkovl.tar.gz", "overlay"},
                 {"version.json", version_json}};
  std::string list;
  for (const auto& [path, content] : files) list += digest_of(content) + "  " + path + "\n";
  files[".kel-release/MANIFEST.sha256"] = list;
  return files;
}

// The image files the fixture's folder holds: names beginning "kel-flash-image-".
std::vector<std::string> inflated_files(const std::string& dir) {
  std::vector<std::string> out;
  // rfind with position 0 tests for a prefix. Directory order is unspecified, so the callers
  // compare with a list of one name.
  for (const auto& e : fs::directory_iterator(dir))
    if (e.path().filename().string().rfind("kel-flash-image-", 0) == 0) out.push_back(e.path().string());
  return out;
}

// Runs the jobs directly, without the routes. Inflated files go to tmp_ while images are built in
// dir_ itself, so a listing of tmp_ shows just what the jobs left there.
class FlashJobs : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(wait_state([](const Snapshot& s) { return !s.running; }));
    ::mkdir(tmp_.c_str(), 0700);
    set_platform(platform());
  }
  void TearDown() override {
    // The loaded image (and its file in this fixture's folder) goes with the fixture.
    FlashState& s = flash_state();
    std::lock_guard<std::mutex> lock(s.mutex);
    s.loaded.reset();
  }

  // Leaves all hooks unset; a test adds those it needs and installs the result with set_platform.
  Platform platform() const {
    Platform p;
    p.temp_dir = tmp_;
    return p;
  }

  // A compressed image of a release named by version_json, at dir_/<name>.
  std::string make_image(const std::string& name, const std::string& version_json) {
    const std::string raw = dir_.file(name + ".img");
    const std::string gz = dir_.file(name + ".img.gz");
    // EXPECT rather than ASSERT, since a fatal assertion cannot be used in a function that returns
    // a value.
    EXPECT_TRUE(test::build_card_image(dir_, raw, release_files(version_json)));
    EXPECT_TRUE(test::gzip_card_image(raw, gz));
    return gz;
  }

  // Building and compressing an image is slow, so it is done once per fixture and the path is
  // reused by later calls.
  std::string good_image() {
    if (good_.empty()) good_ = make_image("good", "{\"release\": \"2024.06.0\"}");
    return good_;
  }

  Snapshot load_good() {
    const std::string path = good_image();
    return run_job("pick", [path] { inspect_image(path); });
  }

  test::TempDir dir_;
  // Derived from dir_, so it has to be declared after it.
  std::string tmp_ = dir_.file("tmp");
  std::string good_;
};

TEST_F(FlashJobs, AnInspectionLoadsTheImageIntoAFreshPrivateFile) {
  Snapshot s = load_good();
  EXPECT_EQ(s.error, "");
  EXPECT_EQ(s.message, "image_ok");
  // The stage stays at its last value after the job has ended.
  EXPECT_EQ(s.stage, "inflate");
  ASSERT_TRUE(s.loaded);
  EXPECT_EQ(s.loaded->image_path, good_image());
  EXPECT_EQ(s.loaded->release.release, "2024.06.0");
  // The size of the compressed file, not of the inflated copy.
  EXPECT_EQ(s.loaded->image_bytes, uint64_t(fs::file_size(good_image())));
  struct stat st {};
  ASSERT_EQ(::stat(s.loaded->inflated_path.c_str(), &st), 0);
  // The inflated copy is readable and writable by its owner alone.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(inflated_files(tmp_), std::vector<std::string>{s.loaded->inflated_path});

  // The next inspection replaces it, and the old file goes once nothing reads it.
  const std::string old_file = s.loaded->inflated_path;
  // This snapshot holds a share of the image; without the reset the old file would outlive the
  // next inspection and the access check below would fail.
  s.loaded.reset();
  const Snapshot again = run_job("pick", [path = good_image()] { inspect_image(path); });
  ASSERT_TRUE(again.loaded);
  EXPECT_NE(again.loaded->inflated_path, old_file);
  EXPECT_EQ(::access(old_file.c_str(), F_OK), -1);
  EXPECT_EQ(inflated_files(tmp_), std::vector<std::string>{again.loaded->inflated_path});
}

TEST_F(FlashJobs, ACancelledPickLeavesTheLoadedImage) {
  const Snapshot before = load_good();
  ASSERT_TRUE(before.loaded);
  int picks = 0;
  Platform p = platform();
  // An empty path from the picker stands for a cancelled choice. The counter can be captured by
  // reference because run_job returns after the job has ended.
  p.pick_image = [&picks] {
    ++picks;
    return std::string();
  };
  set_platform(p);
  const Snapshot s = run_job("pick", pick_image_job);
  EXPECT_EQ(picks, 1);
  EXPECT_EQ(s.message, "pick_cancelled");
  EXPECT_EQ(s.error, "");
  // Compares pointers: it is the same loaded object, not a second inspection with an equal result.
  EXPECT_EQ(s.loaded, before.loaded);
  // Without a picker the pick is cancelled too.
  set_platform(platform());
  EXPECT_EQ(run_job("pick", pick_image_job).message, "pick_cancelled");
}

TEST_F(FlashJobs, APickedFileIsInspectedAndAnUnlabelledReleaseSaysSo) {
  // Valid JSON with no release key: the image is still loaded, and only the message differs.
  const std::string unlabelled = make_image("unlabelled", "{\"build\": 7}");
  Platform p = platform();
  p.pick_image = [unlabelled] { return unlabelled; };
  set_platform(p);
  const Snapshot s = run_job("pick", pick_image_job);
  EXPECT_EQ(s.error, "");
  EXPECT_EQ(s.message, "image_unlabeled");
  ASSERT_TRUE(s.loaded);
  EXPECT_EQ(s.loaded->image_path, unlabelled);
}

TEST_F(FlashJobs, AFailedInspectionKeepsTheLoadedImageReadableAndItsFileUnchanged) {
  const Snapshot good = load_good();
  ASSERT_TRUE(good.loaded);
  const std::string before = test::read_file(good.loaded->inflated_path);
  ASSERT_FALSE(before.empty());
  // A damaged copy: the compressed stream cut in the middle.
  const std::string damaged = dir_.file("damaged.img.gz");
  const std::string bytes = test::read_file(good_image());
  // Half of a gzip stream starts inflating normally and then runs out, so the failure comes when a
  // new file may already be partly written.
  ASSERT_TRUE(test::write_file(damaged, bytes.substr(0, bytes.size() / 2)));
  const Snapshot s = run_job("pick", [damaged] { inspect_image(damaged); });
  EXPECT_NE(s.error, "");
  EXPECT_EQ(s.message, "");
  EXPECT_EQ(s.loaded, good.loaded);
  EXPECT_EQ(test::read_file(good.loaded->inflated_path), before);
  // Only the good image's file is left, so the failed attempt has removed whatever it had
  // inflated.
  EXPECT_EQ(inflated_files(tmp_), std::vector<std::string>{good.loaded->inflated_path});
  const ImageEntry* version = good.loaded->image->find("version.json");
  ASSERT_NE(version, nullptr);
  std::vector<uint8_t> content;
  std::string error;
  // Reads through the reader kept from before the failure, which shows that the image is still
  // usable and not merely still listed.
  ASSERT_TRUE(good.loaded->image->read_all(*version, content, &error)) << error;
  EXPECT_EQ(std::string(content.begin(), content.end()), "{\"release\": \"2024.06.0\"}");
  // A file that is no image at all fails the same way.
  ASSERT_TRUE(test::write_file(dir_.file("text.gz"), "not an image"));
  EXPECT_NE(run_job("pick", [f = dir_.file("text.gz")] { inspect_image(f); }).error, "");
  EXPECT_EQ(snapshot().loaded, good.loaded);
}

TEST_F(FlashJobs, AWholeWriteShowsTheWritersStagesAndNothingAfterItsEnd) {
  const Snapshot loaded = load_good();
  ASSERT_TRUE(loaded.loaded);
  std::string seen_image, seen_disk, seen_progress;
  Platform p = platform();
  // Plays the writer and runs inside the job. The captures by reference hold because run_job waits
  // for the job's end before they are read.
  p.write_image = [&](const std::string& image, const std::string& disk, const std::string& progress,
                      std::string* error) {
    seen_image = image;
    seen_disk = disk;
    seen_progress = progress;
    // As the writer does: the file rewritten whole as the write goes on.
    write_progress_file(progress, "4096 8192 write_image");
    // Waits until the poller has published the line, so the poller has to run alongside the hook,
    // and the job must not hold the state's mutex while calling it. A timeout becomes the error
    // text and so fails the test by name.
    if (!wait_state([](const Snapshot& s) { return s.stage == "write_image"; })) *error = "poller never saw write_image";
    write_progress_file(progress, "8192 8192 verify_image");
    if (!wait_state([](const Snapshot& s) { return s.stage == "verify_image"; })) *error = "poller never saw verify_image";
    return error->empty();
  };
  set_platform(p);
  // A stale progress file of an earlier write is not read as this one's.
  ASSERT_TRUE(test::write_file(tmp_ + "/kel-flash-progress.txt", "1 1 stale\n"));
  DiskInfo disk{"sdx", "USB", 8192, ""};
  // true asks for the whole-card write, which needs no mounted volume; the disk's last field is
  // empty.
  const Snapshot s = run_job("disk_full", [disk] { write_disk_job(disk, true); });
  EXPECT_EQ(s.error, "");
  EXPECT_EQ(s.message, "flash_written");
  // Stage and counters are those of the last progress line and are not cleared when the job ends.
  EXPECT_EQ(s.stage, "verify_image");
  EXPECT_EQ(s.done, 8192u);
  EXPECT_EQ(s.total, 8192u);
  // The writer is handed the inflated copy the inspection checked, not the picked file again.
  EXPECT_EQ(seen_image, loaded.loaded->inflated_path);
  EXPECT_EQ(seen_disk, "sdx");
  EXPECT_EQ(seen_progress, tmp_ + "/kel-flash-progress.txt");
  // The poller was joined: a later line changes nothing.
  write_progress_file(seen_progress, "1 2 write_image");
  // Two intervals give a poller that was still running time to pick up the late line.
  std::this_thread::sleep_for(2 * kProgressPollInterval);
  EXPECT_EQ(snapshot().stage, "verify_image");
}

TEST_F(FlashJobs, AWholeWriteFailsWithTheHooksTextOrAPlainOne) {
  ASSERT_TRUE(load_good().loaded);
  struct Case {
    std::function<bool(const std::string&, const std::string&, const std::string&, std::string*)> hook;
    std::string error;
  };
  // An unset hook has its own text, a failure without a text gets the general one, and a text from
  // the hook is passed on unchanged.
  const std::vector<Case> cases = {
      {nullptr, "запись образа целиком на этой системе не поддерживается"},
      {[](const std::string&, const std::string&, const std::string&, std::string*) { return false; },
       "запись не удалась"},
      {[](const std::string&, const std::string&, const std::string&, std::string* e) {
         *e = "диск sdx не внешняя USB-флешка";
         return false;
       },
       "диск sdx не внешняя USB-флешка"},
  };
  for (const Case& c : cases) {
    Platform p = platform();
    p.write_image = c.hook;
    set_platform(p);
    const Snapshot s = run_job("disk_full", [] { write_disk_job(DiskInfo{"sdx", "USB", 1, ""}, true); });
    EXPECT_EQ(s.error, c.error);
    EXPECT_EQ(s.message, "");
  }
}

TEST_F(FlashJobs, ACardUpdateWithNothingToDoIsUpToDateAndStillEjectsTheCard) {
  ASSERT_TRUE(load_good().loaded);
  const std::string card = dir_.file("card");
  // The folder plays the mounted card and gets the very tree of the good image, manifest included,
  // so no file differs.
  for (const auto& [path, content] : release_files("{\"release\": \"2024.06.0\"}")) {
    fs::create_directories(fs::path(card + "/" + path).parent_path());
    ASSERT_TRUE(test::write_file(card + "/" + path, content));
  }
  std::vector<std::string> ejected;
  Platform p = platform();
  p.eject = [&ejected](const std::string& id) { ejected.push_back(id); };
  set_platform(p);
  // false asks for an update, which works on the files under the disk's last field, here the card
  // folder.
  const Snapshot s = run_job("disk_update", [card] { write_disk_job(DiskInfo{"sdx", "USB", 1, card}, false); });
  EXPECT_EQ(s.error, "");
  EXPECT_EQ(s.message, "flash_up_to_date");
  EXPECT_TRUE(s.written.empty());
  EXPECT_EQ(ejected, std::vector<std::string>{"sdx"});

  // One changed file is written and named.
  ASSERT_TRUE(test::write_file(card + "/stagebox.apkovl.tar.gz", "old overlay"));
  // The card's manifest still lists the right digest for the overlay, so the change can be noticed
  // only from the file itself.
  const Snapshot changed = run_job("disk_update", [card] { write_disk_job(DiskInfo{"sdx", "USB", 1, card}, false); });
  EXPECT_EQ(changed.error, "");
  EXPECT_EQ(changed.message, "flash_updated");
  // Looks the name up instead of comparing the list, which leaves room for other written names.
  EXPECT_NE(std::find(changed.written.begin(), changed.written.end(), "stagebox.apkovl.tar.gz"), changed.written.end());
  EXPECT_EQ(test::read_file(card + "/stagebox.apkovl.tar.gz"), "overlay");
}

TEST_F(FlashJobs, TheProgressPollerSkipsMissingAndHalfWrittenFiles) {
  const std::string progress = tmp_ + "/progress";
  // Lets the poller look at the file for 50 ms at 2 ms intervals, then clears the flag and joins.
  // The join has to come before the flag goes out of scope, since the thread uses it by reference.
  auto poll_a_while = [&progress] {
    std::atomic<bool> keep_going{true};
    std::thread poller([&] { poll_progress_file(keep_going, progress, 2ms); });
    std::this_thread::sleep_for(50ms);
    keep_going.exchange(false);
    poller.join();
  };
  // A marker that a wrongly accepted line would overwrite.
  set_progress(1, 2, "before");
  poll_a_while();  // no file
  // A line counts only with two numbers and a stage that is not blank; "12 34" and "12 34   " lack
  // the stage, and x is no number.
  for (const char* half : {"", "12", "12 ", "12 34", "12 34   \n", "x 1 stage"}) {
    ASSERT_TRUE(test::write_file(progress, half));
    poll_a_while();
    EXPECT_EQ(snapshot().stage, "before") << "line: " << half;
  }
  // Two zeros are valid numbers, and the stage runs to the end of the line with its spaces, so a
  // whole sentence can travel in it.
  ASSERT_TRUE(test::write_file(progress, "0 0 ошибка: нет доступа к диску\n"));
  poll_a_while();
  const Snapshot s = snapshot();
  EXPECT_EQ(s.stage, "ошибка: нет доступа к диску");
  // The counters stood at 1 and 2 before, so a sum of 0 shows that they were taken from the line
  // too.
  EXPECT_EQ(s.done + s.total, 0u);
}

TEST_F(FlashJobs, ARebootWithoutAnSshClientEndsWithThatText) {
  // The fixture's platform names no ssh client, so the job ends before it contacts the address.
  const Snapshot s = run_job("reboot", [] { reboot_box_job("10.77.0.2"); });
  EXPECT_EQ(s.message, "");
  // Only the beginning is compared, because a hint on where to get the client may follow.
  EXPECT_EQ(s.error.rfind("в системе нет клиента ssh", 0), 0u) << s.error;
}

}  // namespace
}  // namespace kel::driver::flash::jobs_test
