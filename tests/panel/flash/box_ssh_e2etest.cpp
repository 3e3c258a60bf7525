// Box commands over ssh against a real sshd in the peer namespace (10.77.0.2) whose forced command
// is kel-box-shell: the reboot job in the box's situations, and the manifest through run_process.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <future>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "crypto/sha256.h"
#include "panel/flash/box_reboot_job.h"
#include "panel/flash/box_update_job.h"
#include "panel/flash/flash_api.h"
#include "panel/flash/image_jobs.h"
#include "panel/flash/install_order.h"
#include "panel/flash/box_ssh_argv.h"
#include "panel/flash/flash_platform.h"
#include "panel/flash/flash_state.h"
#include "panel/flash/process_runner.h"
#include "tests/panel/flash/card_image_fixture.h"
#include "tests/support/box_ssh_rig.h"
#include "tests/support/temp_dir.h"
#include "tests/panel/app/route_call.h"

namespace kel::driver::flash {
namespace {

using namespace std::chrono_literals;

const std::string kBoxShell = std::string(KEL_BUILD_DIR) + "/tools/kel-box-shell";

struct JobEnd {
  std::string error, message;
  std::vector<std::string> written;
};

// Runs job as the one background job and waits (bounded) for its end.
JobEnd run_job(const std::string& kind, std::function<void()> job) {
  FlashState& s = flash_state();
  auto idle = [&s] {
    std::lock_guard<std::mutex> lock(s.mutex);
    return !s.running;
  };
  // start_job must find no job running, so one left from before gets at least 20 seconds (4000
  // times 5 ms) to end; the new job gets 120.
  for (int i = 0; i < 4000 && !idle(); ++i) std::this_thread::sleep_for(5ms);
  EXPECT_TRUE(start_job(kind, std::move(job)));
  for (int i = 0; i < 24000 && !idle(); ++i) std::this_thread::sleep_for(5ms);
  // The check and the copy share one lock, so the outcome can't change between them. idle takes
  // the same mutex and must not be called from here on.
  std::lock_guard<std::mutex> lock(s.mutex);
  EXPECT_FALSE(s.running);
  return {s.error, s.message, s.written};
}

class BoxSsh : public ::testing::Test {
 protected:
  // Skips the test where the peer namespace can't carry the rig; gtest then leaves out the test
  // body, which may therefore use rig_ without a check.
  void SetUp() override {
    peer_ = std::make_unique<test::PeerNamespace>();
    const std::string reason = test::BoxSshRig::unavailable_reason(*peer_);
    if (!reason.empty()) GTEST_SKIP() << reason;
    ::mkdir(dir_.file("rig").c_str(), 0700);
    ::mkdir(dir_.file("tmp").c_str(), 0700);
    rig_ = std::make_unique<test::BoxSshRig>(*peer_, dir_.file("rig"), kBoxShell);
    Platform p;
    p.ssh_path = "/usr/bin/ssh";
    p.update_key_path = [key = rig_->update_key()] { return key; };
    p.temp_dir = dir_.file("tmp");
    set_platform(p);
  }

  // How many reboots kel-box-shell has recorded.
  size_t count_reboots() const {
    const std::string log = rig_->command_log();
    size_t n = 0;
    for (size_t at = log.find("reboot requested\n"); at != std::string::npos; at = log.find("reboot requested\n", at + 1)) ++n;
    return n;
  }

  std::string digest(const std::string& s) const { return sha256_hex(std::vector<uint8_t>(s.begin(), s.end())); }

  // Builds a release image and loads it through an inspection job.
  void load_release() {
    files_ = {{"boot/vmlinuz-lts", std::string(70000, 'k')},
              {"apks/x86_64/musl-1.2.apk", std::string(3000, 'm')},
              {"stagebox.apkovl.tar.gz", "overlay"},
              {"version.json", "{\"release\": \"r9\"}"}};
    std::string list;
    for (const auto& [path, content] : files_) list += digest(content) + "  " + path + "\n";
    files_[".kel-release/MANIFEST.sha256"] = list;
    ASSERT_TRUE(test::build_card_image(dir_, dir_.file("r9.img"), files_));
    ASSERT_TRUE(test::gzip_card_image(dir_.file("r9.img"), dir_.file("r9.img.gz")));
    // The inspection leaves the release in the shared flash state; write_box, which is given no
    // image, works from there.
    const JobEnd end = run_job("pick", [gz = dir_.file("r9.img.gz")] { inspect_image(gz); });
    ASSERT_EQ(end.message, "image_ok") << end.error;
  }

  test::TempDir dir_;
  std::map<std::string, std::string> files_;
  // A home with a space and a percent sign, which ssh must take as they stand.
  std::string home_ = dir_.file("home dir 100%d");
  // Members are built in the order written: dir_ gives home_, and home_ must exist before its path
  // goes into HOME.
  test::ScopedEnv env_home_{"HOME", home_.c_str()};
  test::ScopedEnv env_xdg_{"XDG_CONFIG_HOME", nullptr};
  std::unique_ptr<test::PeerNamespace> peer_;
  std::unique_ptr<test::BoxSshRig> rig_;
};

// The rows are steps of one story: each starts from the box and the known-hosts file the row
// before left behind, so they can't be reordered or run alone. The first enrols the host key, the
// second relies on it, and the third changes it under the panel.
TEST_F(BoxSsh, RebootInEachSituationOfTheBox) {
  struct Row {
    const char* situation;
    std::function<bool(std::string*)> arrange;
    std::chrono::milliseconds limit;
    std::string message;          // expected outcome word, or empty
    std::vector<std::string> in;  // texts the error must hold (in order of mention)
  };
  const std::string failed = "коробка не перезагрузилась: ";
  test::BoxSshRig& rig = *rig_;
  const std::string known_hosts = home_ + "/.config/KelvaneAudio/box_known_hosts";
  // StrictHostKeyChecking=accept-new takes the key of an unknown host but refuses a changed one.
  // That is why the first row succeeds with no known-hosts entry and the third fails.
  const std::vector<Row> rows = {
      {"first contact: the host key is enrolled", [&](std::string* e) { return rig.start({}, e); }, kBoxCommandTimeLimit,
       "box_rebooting", {}},
      {"box up and known", [](std::string*) { return true; }, kBoxCommandTimeLimit, "box_rebooting", {}},
      {"host key regenerated", [&](std::string* e) { return rig.regenerate_host_key(e); }, kBoxCommandTimeLimit, "",
       {failed, "Host key verification failed"}},
      {"sshd stopped",
       [&](std::string*) {
         rig.stop();
         return true;
       },
       kBoxCommandTimeLimit, "", {failed, "Connection refused"}},
      // The user forgets the old key: the box is enrolled again on this contact.
      {"box refuses",
       [&](std::string* e) { return test::write_file(known_hosts, "") && rig.start({"--refuse", "reboot"}, e); },
       kBoxCommandTimeLimit, "",
       {failed, "reboot refused by this box"}},
      {"box hangs", [&](std::string* e) { return rig.start({"--hang", "reboot"}, e); }, 1500ms, "", {failed}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.situation);
    std::string why;
    ASSERT_TRUE(row.arrange(&why)) << why;
    const size_t reboots_before = count_reboots();
    const auto start = std::chrono::steady_clock::now();
    const JobEnd end = run_job("reboot", [limit = row.limit] { reboot_box_job(test::BoxSshRig::kBoxIp, limit); });
    EXPECT_EQ(end.message, row.message);
    size_t at = 0;
    for (const std::string& part : row.in) {
      at = end.error.find(part, at);
      EXPECT_NE(at, std::string::npos) << "«" << part << "» not in: " << end.error << "\n" << rig.server_log();
      if (at == std::string::npos) break;
    }
    if (!row.message.empty()) {
      EXPECT_EQ(end.error, "") << rig.server_log();
      EXPECT_EQ(count_reboots(), reboots_before + 1);
      // Enrolled in the panel's own file (the host name may be hashed by the system's client settings).
      EXPECT_NE(test::read_file(known_hosts).find(" ssh-ed25519 "), std::string::npos);
    } else {
      EXPECT_EQ(count_reboots(), reboots_before);
    }
    // Only the hanging row sets a limit of its own: 1.5 seconds against a bound of 20, which
    // leaves room for a slow machine and still shows that the limit ended the wait.
    if (row.limit < kBoxCommandTimeLimit) {
      EXPECT_LT(std::chrono::steady_clock::now() - start, 20s);
    }
  }
}

TEST_F(BoxSsh, ManifestListsTheHeldPathsOfStandardInput) {
  std::string why;
  ASSERT_TRUE(rig_->start({}, &why)) << why;
  ::mkdir((rig_->state_dir() + "/files/boot").c_str(), 0700);
  ASSERT_TRUE(test::write_file(rig_->box_file("boot/vmlinuz-lts"), "kernel"));
  ASSERT_TRUE(test::write_file(rig_->box_file("version.json"), "{}"));
  const std::string paths = dir_.file("tmp/kel-flash-paths.txt");
  // The middle path isn't on the box; the manifest passes over it in silence and the command still
  // exits with 0.
  ASSERT_TRUE(test::write_file(paths, "boot/vmlinuz-lts\nmissing/file\nversion.json\n"));
  std::string error;
  const std::vector<std::string> argv = box_ssh_argv(test::BoxSshRig::kBoxIp, "manifest", &error);
  // box_ssh_argv returns an empty list on failure, so the size is checked before anything is run.
  ASSERT_EQ(argv.size(), 19u) << error;
  const std::string out = dir_.file("tmp/kel-flash-manifest.txt");
  ASSERT_EQ(run_process_within(argv, paths, out, kBoxCommandTimeLimit), 0) << test::read_file(out);
  auto digest = [](const std::string& s) { return sha256_hex(std::vector<uint8_t>(s.begin(), s.end())); };
  EXPECT_EQ(test::read_file(out), digest("kernel") + "  boot/vmlinuz-lts\n" + digest("{}") + "  version.json\n");
  EXPECT_EQ(rig_->command_log(), "manifest\n");
}

TEST_F(BoxSsh, BoxUpdateInEachSituationOfTheBox) {
  load_release();
  test::BoxSshRig& rig = *rig_;
  std::vector<std::string> all;
  for (const auto& entry : files_) all.push_back(entry.first);
  // The written list is compared in order, and files_ is sorted by path, so the expectation has to
  // go through install_order first.
  all = install_order(all);
  // The release list is expected next to the changed file, though the box's copy of it was not
  // touched.
  const std::vector<std::string> one_changed = install_order({"stagebox.apkovl.tar.gz", ".kel-release/MANIFEST.sha256"});
  auto change_one = [&] { return test::write_file(rig.box_file("stagebox.apkovl.tar.gz"), "old overlay"); };
  struct Row {
    const char* situation;
    std::function<bool(std::string*)> arrange;
    std::string message;
    std::vector<std::string> written;
    std::vector<std::string> in;  // texts the error must hold
    bool installs;                // "install" ran on the box
  };
  // These rows build on each other too. The refused install leaves the old overlay on the box, so
  // the row with the dropped connection still has a difference to send without changing a file
  // itself. Status 1 comes from the command on the box, while 255 is what ssh itself returns when
  // the connection fails.
  const std::vector<Row> rows = {
      {"box holds nothing", [&](std::string* e) { return rig.start({}, e); }, "box_written", all, {}, true},
      {"box holds the release", [](std::string*) { return true; }, "box_up_to_date", {}, {}, false},
      {"one file differs", [&](std::string*) { return change_one(); }, "box_written", one_changed, {}, true},
      {"box refuses the payload",
       [&](std::string* e) { return change_one() && rig.start({"--refuse", "install"}, e); }, "", {},
       {"коробка не приняла образ (код 1): ", "install refused by this box"}, true},
      {"connection dropped mid-payload", [&](std::string* e) { return rig.start({"--cut-after", "1500"}, e); }, "", {},
       {"коробка не приняла образ (код 255)"}, true},
      {"sshd stopped",
       [&](std::string*) {
         rig.stop();
         return true;
       },
       "", {}, {"коробка не ответила по сети (код 255): ", "Connection refused"}, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.situation);
    std::string why;
    ASSERT_TRUE(row.arrange(&why)) << why;
    // The log is taken to grow only, through restarts of the server as well; what follows this
    // length belongs to this row.
    const std::string log_before = rig.command_log();
    const JobEnd end = run_job("box", [] { write_box(test::BoxSshRig::kBoxIp); });
    EXPECT_EQ(end.message, row.message) << end.error;
    EXPECT_EQ(end.written, row.written);
    size_t at = 0;
    for (const std::string& part : row.in) {
      at = end.error.find(part, at);
      EXPECT_NE(at, std::string::npos) << "«" << part << "» not in: " << end.error;
      if (at == std::string::npos) break;
    }
    const std::string commands = rig.command_log().substr(log_before.size());
    // A refused or cut install still counts as run; with the release already there or the server
    // stopped, no install may be tried.
    EXPECT_EQ(commands.find("install") != std::string::npos, row.installs) << commands;
    // The payload's temporary file must be gone after each outcome, failures included.
    EXPECT_EQ(::access(dir_.file("tmp/kel-flash-payload.tar").c_str(), F_OK), -1) << "the payload file stayed";
    if (!row.message.empty()) {
      // The box now holds exactly the release.
      for (const auto& [path, content] : files_) EXPECT_EQ(test::read_file(rig.box_file(path)), content) << path;
    }
  }
}

TEST_F(BoxSsh, TheStatusRouteAnswersWhileThePayloadIsBuilt) {
  load_release();
  std::string why;
  ASSERT_TRUE(rig_->start({}, &why)) << why;
  std::promise<void> reached, release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<bool> first{true};
  BoxUpdateLimits limits;
  // The tap sits between the payload writer and the next sink. It parks the first call only; later
  // ones pass straight through, and a second set_value on reached would throw.
  limits.payload_tap = [&](const uint8_t* data, size_t len, const PayloadSink& next) {
    if (first.exchange(false)) {
      reached.set_value();
      released.wait();
    }
    return next(data, len);
  };
  ASSERT_TRUE(start_job("box", [limits] { write_box(test::BoxSshRig::kBoxIp, limits); }));
  ASSERT_EQ(reached.get_future().wait_for(120s), std::future_status::ready);
  // The request runs on its own thread, so a route that blocks behind the job shows up as a
  // timeout after 10 seconds and not as a hung test.
  auto status = std::async(std::launch::async, [] {
    return test::call_route("GET", "/api/panel/flash/status").body;
  });
  const bool answered = status.wait_for(10s) == std::future_status::ready;
  // The job is let go before the result is checked: if the route was blocked, get below could
  // return only once the job moves on.
  release.set_value();
  EXPECT_TRUE(answered);
  EXPECT_NE(status.get().find("\"stage\":\"box_prepare\""), std::string::npos);
  // run_job first waits for the box job to end. That matters because the tap holds reached,
  // released and first by reference, and they must not go out of scope under it. The message
  // "after" also shows that the job slot is free again.
  const JobEnd end = run_job("reboot", [] { finish_job("", "after", {}); });
  EXPECT_EQ(end.message, "after");
}

}  // namespace
}  // namespace kel::driver::flash
