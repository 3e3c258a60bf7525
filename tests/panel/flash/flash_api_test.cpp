// The flash routes through the panel's route table with scripted hooks: routing, refusals, job starts, and
// the status and targets documents byte for byte.
#include "panel/flash/flash_api.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <future>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "crypto/sha256.h"
#include "panel/flash/flash_api_text.h"
#include "panel/flash/flash_platform.h"
#include "panel/flash/flash_state.h"
#include "panel/flash/process_runner.h"
#include "panel/sources/panel_error_json.h"
#include "tests/panel/app/route_call.h"
#include "tests/panel/flash/card_image_fixture.h"
#include "tests/support/temp_dir.h"

namespace kel::driver::flash::api_test {
namespace {

using namespace std::chrono_literals;
using Query = std::map<std::string, std::string>;

// Takes the mutex because the job's own thread changes the state.
bool idle() {
  FlashState& s = flash_state();
  std::lock_guard<std::mutex> lock(s.mutex);
  return !s.running;
}

// Polls for at most 20000 * 5 ms = 100 s; false means that a job is still running.
bool wait_idle() {
  for (int i = 0; i < 20000 && !idle(); ++i) std::this_thread::sleep_for(5ms);
  return idle();
}

// Goes through the panel's route table, not straight to a handler. An empty route gives the bare
// prefix /api/panel/flash/.
PanelReply call(bool post, const std::string& route, const Query& query = {}) {
  return test::call_route(post ? "POST" : "GET", "/api/panel/flash/" + route, query);
}

// Joins the outcome as kind|error|message, so a successful inspection reads pick||image_ok.
std::string job_of_state() {
  FlashState& s = flash_state();
  std::lock_guard<std::mutex> lock(s.mutex);
  return s.kind + "|" + s.error + "|" + s.message;
}

// The flash state and the platform hooks are shared by the whole process, so each test has to
// start idle, without an image and with its own hooks, and has to leave no job behind.
class FlashApi : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(wait_idle());
    {
      FlashState& s = flash_state();
      std::lock_guard<std::mutex> lock(s.mutex);
      s.loaded.reset();
    }
    ::mkdir(dir_.file("tmp").c_str(), 0700);
    set_platform(platform());
  }
  void TearDown() override {
    // A job may still be using the fixture's folder and hooks, so it has to end before the members
    // go; the loaded image is dropped for the same reason, as its file lies in that folder.
    wait_idle();
    FlashState& s = flash_state();
    std::lock_guard<std::mutex> lock(s.mutex);
    s.loaded.reset();
  }

  Platform platform() {
    Platform p;
    p.temp_dir = dir_.file("tmp");
    // The first name carries a quote and a tab to exercise JSON escaping. Its empty last field
    // means no STAGEBOX volume, while the second disk has one mounted.
    p.list_disks = [] {
      return std::vector<DiskInfo>{{"sdb", "Card \"A\"\t1", 8000000000ull, ""}, {"sdc", "Stick", 16, "/media/u/STAGEBOX"}};
    };
    p.box_ip_known = [this](const std::string& ip) {
      asked_.push_back(ip);
      return ip == "10.77.0.2" || ip == "256.1.1.1";
    };
    // Reports success without touching a device, which lets a whole-card write run to its end.
    p.write_image = [](const std::string&, const std::string&, const std::string&, std::string*) { return true; };
    return p;
  }

  // Loads a small release image through the use route.
  void load_image() {
    std::string list;
    std::map<std::string, std::string> files = {{"boot/vmlinuz-lts", "k"}, {"stagebox.apkovl.tar.gz", "o"},
                                                {"version.json", "{\"release\": \"r7\"}"}};
    // Builds the manifest as lines of digest, two spaces and path. It is added to files only
    // afterwards, so it does not list itself.
    for (const auto& [path, content] : files)
      list += sha256_hex(std::vector<uint8_t>(content.begin(), content.end())) + "  " + path + "\n";
    files[".kel-release/MANIFEST.sha256"] = list;
    ASSERT_TRUE(test::build_card_image(dir_, dir_.file("r7.img"), files));
    ASSERT_TRUE(test::gzip_card_image(dir_.file("r7.img"), dir_.file("r7.img.gz")));
    // The reply says only that the job was started; whether the image was accepted shows in the
    // state once the job has ended.
    const PanelReply r = call(true, "use", {{"path", dir_.file("r7.img.gz")}});
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, "{\"ok\":true}");
    ASSERT_TRUE(wait_idle());
    ASSERT_EQ(job_of_state(), "pick||image_ok");
  }

  test::TempDir dir_;
  std::vector<std::string> asked_;
};

TEST_F(FlashApi, RoutingAndRefusalsBeforeAnImage) {
  // A path outside the prefix is not a flash route.
  EXPECT_NE(find_panel_route("/api/panel/flash")->serial, RouteSerial::kFlash);

  struct Case {
    bool post;
    std::string route;
    Query query;
    int status;
    std::string body;
  };
  const std::string not_allowed = "{\"ok\":false,\"error\":\"method_not_allowed\"}";
  const std::string no_image = "{\"ok\":false,\"error\":\"no_image\",\"detail\":\"сначала выберите файл образа\"}";
  // The order of the checks is fixed here. The bare prefix is 405 for GET but 404 for POST, so the
  // method is judged first; write asks for an image before it looks at the target, which is why
  // even the target "other" gets 409. A use without a path has no detail to report.
  const std::vector<Case> cases = {
      {false, "pick", {}, 405, not_allowed},
      {false, "", {}, 405, not_allowed},
      {false, "write", {{"target", "box"}}, 405, not_allowed},
      {true, "nothing", {}, 404, "{\"ok\":false,\"error\":\"not_found\",\"detail\":\"/api/panel/flash/nothing\"}"},
      {true, "", {}, 404, "{\"ok\":false,\"error\":\"not_found\",\"detail\":\"/api/panel/flash/\"}"},
      {true, "use", {{"path", dir_.path()}}, 400, "{\"ok\":false,\"error\":\"no_file\",\"detail\":\"" + dir_.path() + "\"}"},
      {true, "use", {}, 400, "{\"ok\":false,\"error\":\"no_file\"}"},
      {true, "write", {{"target", "box"}, {"ip", "10.77.0.2"}}, 409, no_image},
      {true, "write", {{"target", "disk"}, {"disk", "sdc"}}, 409, no_image},
      {true, "write", {{"target", "other"}}, 409, no_image},
      {true, "reboot", {{"ip", "box.local"}}, 400, "{\"ok\":false,\"error\":\"unknown_box\",\"detail\":\"box.local\"}"},
      {true, "reboot", {{"ip", "10.77.0.3"}}, 400, "{\"ok\":false,\"error\":\"unknown_box\",\"detail\":\"10.77.0.3\"}"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE((c.post ? "POST " : "GET ") + c.route);
    const PanelReply r = call(c.post, c.route, c.query);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.body, c.body);
  }
  EXPECT_EQ(asked_, std::vector<std::string>{"10.77.0.3"});  // the host name never reached the hook
  EXPECT_TRUE(idle());
}

TEST_F(FlashApi, StatusAndTargetsDocumentsByteForByte) {
  // A job whose error carries a tab and a quote.
  ASSERT_TRUE(start_job("reboot", [] { finish_job("a\tb \"q\" \\ \x01\nz", "", {}); }));
  ASSERT_TRUE(wait_idle());
  EXPECT_EQ(call(false, "status").body,
            "{\"ok\":true,\"job\":{\"running\":false,\"kind\":\"reboot\",\"stage\":\"\",\"done\":0,\"total\":0,"
            "\"error\":\"a\\u0009b \\\"q\\\" \\\\ \\u0001\\nz\",\"message\":\"\",\"written\":0},\"image\":null,"
            "\"ssh\":false}");
  // Both documents answer POST as well as GET.
  EXPECT_EQ(call(true, "status").status, 200);
  EXPECT_EQ(call(true, "targets").body,
            "{\"ok\":true,\"disks\":[{\"id\":\"sdb\",\"name\":\"Card \\\"A\\\"\\u00091\",\"size\":8000000000,"
            "\"stagebox\":false},{\"id\":\"sdc\",\"name\":\"Stick\",\"size\":16,\"stagebox\":true}]}");
  // Without a disk hook the list is empty and still ok; only a write to a disk turns that into an
  // error.
  set_platform(Platform{});
  EXPECT_EQ(call(false, "targets").body, "{\"ok\":true,\"disks\":[]}");

  // The hooks come back first, since the inspection needs the temp folder.
  set_platform(platform());
  load_image();
  const std::string gz = dir_.file("r7.img.gz");
  const std::string status = call(false, "status").body;
  // Compared from the image part on, because the job part now holds the inspection's progress.
  // files is 3 as the manifest does not count itself, and bytes is the size of the compressed
  // file, not of the 40 MiB image inside.
  EXPECT_EQ(status.substr(status.find("\"image\":")),
            "\"image\":{\"path\":\"" + gz + "\",\"name\":\"r7.img.gz\",\"release\":\"r7\",\"files\":3,\"signed\":false," +
                "\"bytes\":" + std::to_string(std::filesystem::file_size(gz)) + "},\"ssh\":false}");
}

TEST_F(FlashApi, StatusStaysValidUtf8WhenABoxAnswersWithBrokenBytes) {
  const std::string output = dir_.file("install.txt");
  // Three kinds of damage: bytes that cannot occur in UTF-8, an overlong form, and a three-byte
  // character cut short by the newline.
  ASSERT_TRUE(test::write_file(output, std::string(700, 'x') + "\xFF\xFE \xC0\xAF \xE2\x82\n"));
  ASSERT_TRUE(start_job("box", [output] { finish_job("коробка: " + read_output_tail(output), "", {}); }));
  ASSERT_TRUE(wait_idle());
  // With exceptions off, the parser returns a discarded value for bad input, invalid UTF-8
  // included, so this one check covers the whole document.
  const nlohmann::json status = nlohmann::json::parse(call(false, "status").body, nullptr, false);
  ASSERT_FALSE(status.is_discarded());
  const std::string error = status["job"]["error"];
  // The first four bad bytes get one replacement character each, the cut character a single one
  // for its two bytes, and the newline is gone. Looking at the end only leaves open how many of
  // the 700 x's are kept.
  EXPECT_TRUE(error.ends_with("x\xEF\xBF\xBD\xEF\xBF\xBD \xEF\xBF\xBD\xEF\xBF\xBD \xEF\xBF\xBD")) << error;
}

TEST_F(FlashApi, WriteChecksItsTargetThenStartsTheJob) {
  load_image();
  struct Case {
    Query query;
    int status;
    std::string body;
    std::string job;  // kind|error|message after the job, when one was started
  };
  const std::string started = "{\"ok\":true}";
  const std::string no_ssh = "в системе нет клиента ssh (Windows: «Параметры → Приложения → Дополнительные компоненты → Клиент OpenSSH»)";
  const std::vector<Case> cases = {
      {{{"target", "disk"}, {"disk", "sdb"}, {"mode", "update"}}, 400,
       "{\"ok\":false,\"error\":\"not_stagebox\",\"detail\":\"на флешке нет тома STAGEBOX — запишите образ целиком\"}", ""},
      {{{"target", "disk"}, {"disk", "sdb"}}, 400,
       "{\"ok\":false,\"error\":\"not_stagebox\",\"detail\":\"на флешке нет тома STAGEBOX — запишите образ целиком\"}", ""},
      {{{"target", "disk"}, {"disk", "sdb"}, {"mode", "full"}}, 200, started, "disk_full||flash_written"},
      {{{"target", "disk"}, {"disk", "sdz"}}, 400,
       "{\"ok\":false,\"error\":\"unknown_disk\",\"detail\":\"диск sdz не найден среди внешних USB-флешек\"}", ""},
      {{{"target", "box"}, {"ip", "256.1.1.1"}}, 200, started, "box|" + no_ssh + "|"},
      {{{"target", "box"}, {"ip", "256.1.1.2"}}, 400, "{\"ok\":false,\"error\":\"unknown_box\",\"detail\":\"256.1.1.2\"}", ""},
      {{{"target", "box"}, {"ip", "box.local"}}, 400, "{\"ok\":false,\"error\":\"unknown_box\",\"detail\":\"box.local\"}", ""},
      {{{"target", "stick"}}, 400, "{\"ok\":false,\"error\":\"bad_target\"}", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    ASSERT_TRUE(wait_idle());
    // Puts a known outcome in place, so a refusal can be seen to leave it alone. The loaded image
    // survives this job, which the later writes depend on.
    ASSERT_TRUE(start_job("pick", [] { finish_job("", "before", {}); }));
    ASSERT_TRUE(wait_idle());
    const PanelReply r = call(true, "write", c.query);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.body, c.body);
    ASSERT_TRUE(wait_idle());
    EXPECT_EQ(job_of_state(), c.job.empty() ? std::string("pick||before") : c.job);  // a refusal changes nothing
  }
  Platform no_list = platform();
  // A missing hook gets a different detail from a disk that is merely not in the list.
  no_list.list_disks = nullptr;
  set_platform(no_list);
  EXPECT_EQ(call(true, "write", {{"target", "disk"}, {"disk", "sdb"}}).body,
            "{\"ok\":false,\"error\":\"unknown_disk\",\"detail\":\"список дисков на этой системе недоступен\"}");
}

TEST_F(FlashApi, ASecondJobIsBusyAndLeavesTheRunningOneAlone) {
  std::promise<void> release;
  // A shared future can be copied, so the job carries its own handle to wait on.
  std::shared_future<void> released = release.get_future().share();
  ASSERT_TRUE(start_job("disk_update", [released] {
    set_progress(3, 9, "write_files");
    released.wait();
    finish_job("", "flash_updated", {"a"});
  }));
  auto stage = [] {
    FlashState& s = flash_state();
    std::lock_guard<std::mutex> lock(s.mutex);
    return s.stage;
  };
  // Waits up to 20 s for the job to reach its stage; before that, the status compared below would
  // still lack write_files.
  for (int i = 0; i < 4000 && stage() != "write_files"; ++i) std::this_thread::sleep_for(5ms);
  const std::string busy = "{\"ok\":false,\"error\":\"busy\",\"detail\":\"идёт другое задание\"}";
  // The box is a known one, so the running job is the only ground for refusal.
  PanelReply r = call(true, "reboot", {{"ip", "10.77.0.2"}});
  EXPECT_EQ(r.status, 409);
  EXPECT_EQ(r.body, busy);
  r = call(true, "use", {{"path", dir_.file("tmp/../tmp/x")}});
  EXPECT_EQ(r.status, 400);  // refused before the job question: no such file
  r = call(true, "pick");
  EXPECT_EQ(r.status, 409);
  EXPECT_EQ(r.body, busy);
  // The refused requests have changed neither the kind nor the stage of the running job.
  EXPECT_NE(call(false, "status").body.find("\"running\":true,\"kind\":\"disk_update\",\"stage\":\"write_files\""),
            std::string::npos);
  // Up to here the job is held in wait(), which keeps the busy answers free of timing luck.
  release.set_value();
  ASSERT_TRUE(wait_idle());
  EXPECT_EQ(job_of_state(), "disk_update||flash_updated");
}

TEST(FlashApiText, AddressSyntax) {
  for (const char* good : {"10.77.0.2", "1.2.3.4", "256.1.1.1", "999.999.999.999", "1..22.3"})
    EXPECT_TRUE(looks_like_ipv4(good)) << good;
  // A trailing space is not trimmed away, and three or five groups are refused like letters are.
  for (const char* bad : {"", "1.2.3", "1.2.3.4.5", "1.2.3.a", "box.local", "1.2.3.4 ", "1234.1234.1234.1"})
    EXPECT_FALSE(looks_like_ipv4(bad)) << bad;
  // An empty detail leaves the field out instead of writing an empty string.
  EXPECT_EQ(panel_error_json("busy", "", kFlashApiErrors), "{\"ok\":false,\"error\":\"busy\"}");
}

}  // namespace
}  // namespace kel::driver::flash::api_test
