/*
 * Calls the module routes in process and checks status codes, exact reply texts and the state they
 * leave behind. Routes that start work answer at once and leave a job running, so the tests post,
 * wait until idle and then read the status document or the store. There is one job slot: a second
 * post before the first job has ended is answered busy. The outside world, meaning volumes, folder
 * picker, boxes and mixer root, comes from hooks in a Platform, which a test copies, changes and
 * sets again.
 */
#include "panel/modules/modules_api.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <future>

#include "tests/panel/modules/fake_boxes.h"
#include "tests/panel/modules/modules_fixture.h"
#include "tests/panel/app/route_call.h"

namespace kel::driver::modules {
namespace {

using nlohmann::json;
using Query = std::map<std::string, std::string>;

// Adds an empty stick as the one listed volume and one known box address to the base fixture.
// Tests that need a package write it to the stick themselves.
class ModulesApi : public ModulesFixture {
 protected:
  void SetUp() override {
    ModulesFixture::SetUp();
    std::filesystem::create_directories(dir_.file("stick"));
    Platform p = platform();
    const std::string stick = dir_.file("stick");
    // The path is captured by value because the hook outlives SetUp. A scan accepts a mount named
    // here, so "/elsewhere" in the route table is refused.
    p.list_volumes = [stick] { return std::vector<Volume>{{stick, "STICK"}}; };
    p.box_ip_known = [](const std::string& ip) { return ip == "10.77.0.2"; };
    set_platform(std::move(p));
  }

  // Returns the route's immediate reply and doesn't wait for a job it may have started.
  PanelReply call(bool post, const std::string& route, const Query& query = {}, const std::string& body = "") {
    return test::call_route(post ? "POST" : "GET", "/api/panel/modules/" + route, query, body);
  }

  // Holds the job slot with a job that ends when the returned promise is set.
  std::promise<void> occupy() {
    // The caller must keep the returned promise for as long as the slot should stay taken. If it
    // is destroyed without a value, as after a failed ASSERT, the gate opens too, so the job can't
    // hang.
    std::promise<void> release;
    // A shared_future can be copied along with the lambda; a plain future would make the lambda
    // move-only.
    std::shared_future<void> gate = release.get_future().share();
    // The job runs on another thread, since start_job returns while the gate is still closed.
    EXPECT_TRUE(start_job("hold", [gate] {
      set_stage("holding");
      gate.wait();
      finish_job("", "held");
    }));
    return release;
  }
};

TEST_F(ModulesApi, RouteTable) {
  // The braces, quotes, key and colon take 8 characters, so 16377 letters bring the text to 16385
  // bytes. It is a valid JSON object, so its length is what gets it refused.
  const std::string long_config = "{\"a\":\"" + std::string(16385 - 8, 'x') + "\"}";
  struct Case {
    bool post;
    std::string route;
    Query query;
    std::string body;
    int status;
    std::string reply;  // exact body; empty: only the status is checked
  };
  // Each row is refused, so no row starts a job and the rows don't depend on one another. An
  // unknown route gives 404 whatever the method, while a known one with the wrong method gives
  // 405. "detail" carries the offending value and is left out when the request gave none: scan
  // without a mount has no detail, scan of /elsewhere has one.
  const Case cases[] = {
      {false, "", {}, "", 404, R"({"detail":"/api/panel/modules/","error":"not_found","ok":false})"},
      {false, "nope", {}, "", 404, R"({"detail":"/api/panel/modules/nope","error":"not_found","ok":false})"},
      {true, "nope", {}, "", 404, R"({"detail":"/api/panel/modules/nope","error":"not_found","ok":false})"},
      {true, "status/", {}, "", 404, R"({"detail":"/api/panel/modules/status/","error":"not_found","ok":false})"},
      {false, "pick", {}, "", 405, R"({"error":"method_not_allowed","ok":false})"},
      {false, "install", {}, "", 405, R"({"error":"method_not_allowed","ok":false})"},
      {true, "scan", {}, "", 400, R"({"error":"unknown_volume","ok":false})"},
      {true, "scan", {{"mount", "/elsewhere"}}, "", 400,
       R"({"detail":"/elsewhere","error":"unknown_volume","ok":false})"},
      {true, "install", {}, "", 409, R"({"detail":"сначала выберите флешку с пакетами","error":"no_scan","ok":false})"},
      {true, "remove", {{"id", "Org.x"}, {"target", "mixer"}}, "", 400,
       R"({"detail":"Org.x","error":"bad_id","ok":false})"},
      {true, "remove", {{"id", "org.x"}, {"target", "Mixer"}}, "", 400,
       R"({"detail":"Mixer","error":"bad_target","ok":false})"},
      {true, "remove", {{"id", "org.x"}, {"target", "box"}}, "", 400, R"({"error":"unknown_box","ok":false})"},
      {true, "disable", {{"id", "org.x"}, {"target", "box"}, {"ip", "10.77.0.9"}}, "", 400,
       R"({"detail":"10.77.0.9","error":"unknown_box","ok":false})"},
      {false, "config", {{"id", "org.x"}, {"target", "nope"}}, "", 400,
       R"({"detail":"nope","error":"bad_target","ok":false})"},
      {true, "config", {{"id", "org.x"}, {"target", "mixer"}, {"config", "[1]"}}, "", 400,
       R"({"error":"bad_config","ok":false})"},
      {true, "config", {{"id", "org.x"}, {"target", "mixer"}}, "", 400, R"({"error":"bad_config","ok":false})"},
      {true, "config", {{"id", "org.x"}, {"target", "mixer"}, {"config", long_config}}, "", 400,
       R"({"error":"bad_config","ok":false})"},
      {true, "config", {{"id", "org.x"}, {"target", "mixer"}}, "not json", 400, R"({"error":"bad_config","ok":false})"},
      {false, "config", {{"id", "org.x"}, {"target", "mixer"}}, "", 400,
       R"({"detail":"модуль org.x не установлен","error":"config_failed","ok":false})"},
  };
  // EXPECT lets the loop go on after a mismatch, and the route in the message tells which row
  // failed.
  for (const Case& c : cases) {
    const PanelReply r = call(c.post, c.route, c.query, c.body);
    EXPECT_EQ(r.status, c.status) << c.route;
    if (!c.reply.empty()) {
      EXPECT_EQ(r.body, c.reply) << c.route;
    }
  }
  // Paths outside the prefix are not module routes.
  EXPECT_NE(find_panel_route("/api/panel/flash/status")->serial, RouteSerial::kModules);
  EXPECT_EQ(find_panel_route(""), nullptr);
}

// Runs four refusals through six routes, 24 requests, and expects the same status and text from
// each route. A new route that names a module belongs in the list, so that it can't answer
// differently.
TEST_F(ModulesApi, EveryRouteThatNamesAModuleRefusesAnUnusableOneAlike) {
  struct Refusal {
    const char* what;
    Query query;
    std::string reply;
  };
  const Refusal refusals[] = {
      {.what = "an id that is not valid", .query = {{"id", "Org.x"}, {"target", "mixer"}},
       .reply = R"({"detail":"Org.x","error":"bad_id","ok":false})"},
      {.what = "no target", .query = {{"id", "org.x"}}, .reply = R"({"error":"bad_target","ok":false})"},
      {.what = "a box without an address", .query = {{"id", "org.x"}, {"target", "box"}},
       .reply = R"({"error":"unknown_box","ok":false})"},
      {.what = "a box the panel does not know", .query = {{"id", "org.x"}, {"target", "box"}, {"ip", "10.77.0.9"}},
       .reply = R"({"detail":"10.77.0.9","error":"unknown_box","ok":false})"},
  };
  struct Named {
    bool post;
    const char* route;
  };
  // config stands here twice because reading and writing are separate methods of one route.
  const Named routes[] = {{false, "config"}, {true, "config"},  {true, "rollback"},
                          {true, "remove"},  {true, "enable"}, {true, "disable"}};
  for (const Refusal& refusal : refusals) {
    for (const Named& n : routes) {
      // The body is a valid configuration, so writing one can't fail for its text and hide the
      // refusal under test. The other routes get it as well.
      const PanelReply r = call(n.post, n.route, refusal.query, "{}");
      EXPECT_EQ(r.status, 400) << refusal.what << ": " << n.route;
      EXPECT_EQ(r.body, refusal.reply) << refusal.what << ": " << n.route;
    }
  }
  Platform without_mixer = platform_snapshot();
  // An empty root means that there is no mixer store. The id and target are valid here, so the
  // missing store is what decides the reply.
  without_mixer.mixer_root.clear();
  set_platform(std::move(without_mixer));
  for (const Named& n : routes)
    EXPECT_EQ(call(n.post, n.route, {{"id", "org.x"}, {"target", "mixer"}}, "{}").body,
              R"({"error":"no_mixer","ok":false})")
        << n.route;
  // A refusal must come before a job is started, not as the result of one.
  EXPECT_EQ(status()["job"]["running"], false);
}

TEST_F(ModulesApi, StatusAndVolumesAnswerAnyMethod) {
  write_module_package(dir_.file("stick/a.kelmod"), module("org.example.a", "1.0.0"));
  // The two replies can be compared as text because nothing changes the state between them.
  EXPECT_EQ(call(false, "status").body, call(true, "status").body);
  EXPECT_EQ(json::parse(call(false, "status").body)["ok"], true);
  const PanelReply v = call(false, "volumes");
  EXPECT_EQ(v.status, 200);
  // The count comes from the files on the stick: the package is counted although no scan has run.
  EXPECT_EQ(json::parse(v.body), json({{"ok", true},
                                       {"volumes", {{{"mount", dir_.file("stick")}, {"name", "STICK"}, {"packages", 1}}}}}));
}

TEST_F(ModulesApi, ConfigurationWriteStartsAJobWithTheCleanedText) {
  // Puts the module straight into the store, so the test needs no scan or install job first.
  install_on_mixer(module("org.example.a", "1.0.0"));
  // A module that was never configured reads as an empty object, not as an error.
  EXPECT_EQ(call(false, "config", {{"id", "org.example.a"}, {"target", "mixer"}}).body,
            R"({"config":{},"id":"org.example.a","ok":true,"target":"mixer"})");
  // The configuration may come in the query, as here, or as the request body, as further down.
  PanelReply r = call(true, "config", {{"id", "org.example.a"}, {"target", "mixer"}, {"config", "{}"}});
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, R"({"ok":true})");
  // The second write would be answered busy if the first job were still running.
  ASSERT_TRUE(wait_idle());
  EXPECT_EQ(status()["job"]["message"], "config_done");
  std::string text, error;
  ASSERT_TRUE(store().get_config("org.example.a", text, &error));
  EXPECT_EQ(text, "{}");

  // The two keys with a leading underscore are the module manager's own marks. They are dropped
  // before the text is stored, so {"gain":1} remains.
  r = call(true, "config", {{"id", "org.example.a"}, {"target", "mixer"}},
           R"({"_user_disabled":true,"_disabled_reason":"x","gain":1})");
  EXPECT_EQ(r.status, 200);
  ASSERT_TRUE(wait_idle());
  ASSERT_TRUE(store().get_config("org.example.a", text, &error));
  EXPECT_EQ(text, R"({"gain":1})");
  // Had _user_disabled been stored, writing a configuration would have switched the module off.
  EXPECT_TRUE(store().is_enabled("org.example.a"));
  r = call(false, "config", {{"id", "org.example.a"}, {"target", "mixer"}});
  EXPECT_EQ(r.body, R"({"config":{"gain":1},"id":"org.example.a","ok":true,"target":"mixer"})");
}

TEST_F(ModulesApi, BusyWhileAJobRunsAndTheRunningJobStaysAsItWas) {
  std::promise<void> release = occupy();
  // The job reaches its stage on its own thread. Without this wait the exact comparison of the job
  // below could see an earlier stage.
  ASSERT_TRUE(test::wait_for([] { return status()["job"]["stage"] == "holding"; }, std::chrono::seconds(30)));
  const std::string busy = R"({"detail":"идёт другое задание","error":"busy","ok":false})";
  for (const char* route : {"install", "refresh", "pick"}) {
    const PanelReply r = call(true, route);
    EXPECT_EQ(r.status, 409) << route;
    EXPECT_EQ(r.body, busy) << route;
  }
  // The mount is a listed one, so the running job is the sole reason for the refusal.
  const PanelReply scan = call(true, "scan", {{"mount", dir_.file("stick")}});
  EXPECT_EQ(scan.body, busy);
  // Compares the whole job object: a refused request must not overwrite kind, stage, error or
  // message of the job that holds the slot.
  EXPECT_EQ(status()["job"], json({{"running", true}, {"kind", "hold"}, {"stage", "holding"}, {"error", ""},
                                   {"message", ""}}));
  // Opens the gate, so the held job can go on to finish_job and free the slot.
  release.set_value();
}

TEST_F(ModulesApi, ScanOfAListedVolumeThenInstall) {
  write_module_package(dir_.file("stick/a.kelmod"), module("org.example.a", "1.0.0"));
  EXPECT_EQ(call(true, "scan", {{"mount", dir_.file("stick")}}).body, R"({"ok":true})");
  ASSERT_TRUE(wait_idle());
  json doc = status();
  EXPECT_EQ(doc["job"]["message"], "scan_done");
  EXPECT_EQ(doc["mount"], dir_.file("stick"));
  // The base platform lists no boxes, so the mixer is the only target in the plan.
  EXPECT_EQ(doc["packages"][0]["plan"], json({{"mixer", "install"}}));
  // Install takes no parameters: it works on what the last scan stored.
  EXPECT_EQ(call(true, "install").body, R"({"ok":true})");
  ASSERT_TRUE(wait_idle());
  doc = status();
  EXPECT_EQ(doc["job"]["message"], "install_done");
  EXPECT_EQ(doc["mixer"]["modules"][0]["state"], "active");
}

TEST_F(ModulesApi, PickedFolderIsScannableWhileItExists) {
  std::filesystem::create_directories(dir_.file("picked"));
  Platform p = platform_snapshot();
  const std::string picked = dir_.file("picked");
  p.pick_folder = [picked] { return picked; };
  set_platform(p);
  // Picking runs as a job that goes straight on to scan the chosen folder, hence the scan's
  // message and mount below.
  EXPECT_EQ(call(true, "pick").body, R"({"ok":true})");
  ASSERT_TRUE(wait_idle());
  json doc = status();
  EXPECT_EQ(doc["job"]["message"], "scan_empty");
  EXPECT_EQ(doc["mount"], picked);
  EXPECT_EQ(call(true, "install").status, 409);  // a scan without packages
  // The volume list doesn't name this folder; it is accepted because it was picked before.
  EXPECT_EQ(call(true, "scan", {{"mount", picked}}).status, 200);
  ASSERT_TRUE(wait_idle());
  // The folder is empty, so a plain remove is enough. The same request is then refused, as the
  // picked path is checked for existence on every scan.
  std::filesystem::remove(picked);
  EXPECT_EQ(call(true, "scan", {{"mount", picked}}).status, 400);

  // A cancelled picker leaves mount, picked folder and scan alone.
  p.pick_folder = [] { return std::string(); };
  // Changing the local copy has no effect until it is set again.
  set_platform(p);
  EXPECT_EQ(call(true, "pick").status, 200);
  ASSERT_TRUE(wait_idle());
  doc = status();
  EXPECT_EQ(doc["job"]["message"], "pick_cancelled");
  EXPECT_EQ(doc["mount"], picked);
  // A picked path that is no folder.
  p.pick_folder = [picked] { return picked; };
  set_platform(p);
  // The route still answers 200, because the picker runs inside the job; the bad path shows up as
  // the job's error.
  EXPECT_EQ(call(true, "pick").status, 200);
  ASSERT_TRUE(wait_idle());
  EXPECT_EQ(status()["job"]["error"], "папка не найдена: " + picked);
}

TEST_F(ModulesApi, BoxConfigurationReadNamesTheBox) {
  FakeBoxes::set_ssh_table();
  auto boxes = std::make_shared<FakeBoxes>();
  FakeBox box;
  // The stored configuration holds a manager's mark next to the real setting. The reply below must
  // show gain alone, as it does for the mixer.
  box.modules["org.example.a"] = {{"version", "1.0.0"}, {"config", {{"_user_disabled", true}, {"gain", 2}}}};
  boxes->add("10.77.0.2", box);
  Platform p = platform_snapshot();
  // Replaces the process runner, so the ssh commands are answered by the fake boxes and no process
  // is started.
  p.run = boxes->runner(boxes);
  set_platform(p);
  // Reading a configuration isn't a job: the reply itself carries the result, so there is nothing
  // to wait for.
  EXPECT_EQ(call(false, "config", {{"id", "org.example.a"}, {"target", "box"}, {"ip", "10.77.0.2"}}).body,
            R"({"config":{"gain":2},"id":"org.example.a","ok":true,"target":"10.77.0.2"})");
  FakeBox down;
  down.reachable = false;
  // Takes the place of the box above under the same address, so the next read meets an unreachable
  // box.
  boxes->add("10.77.0.2", down);
  const PanelReply failed = call(false, "config", {{"id", "org.example.a"}, {"target", "box"}, {"ip", "10.77.0.2"}});
  EXPECT_EQ(failed.status, 400);
  EXPECT_EQ(json::parse(failed.body)["error"], "config_failed");
  // The text from ssh reaches the user unchanged as the detail, which tells a connection failure
  // from a module that isn't installed.
  EXPECT_EQ(json::parse(failed.body)["detail"], "ssh: connect to host 10.77.0.2 port 22: No route to host");
}

TEST_F(ModulesApi, RefreshKeepsMountAndResults) {
  {
    // The state is changed directly, so its lock is needed. The inner block releases it before the
    // routes are called.
    auto& s = modules_state();
    std::lock_guard<std::mutex> g(s.lock);
    // A marker that no job would produce, so finding it later proves that the results were kept
    // and not rebuilt.
    s.results.push_back({{"kept", true}});
  }
  EXPECT_EQ(call(true, "refresh").status, 200);
  ASSERT_TRUE(wait_idle());
  const json doc = status();
  // A refresh without a chosen volume still ends as scan_done, with an empty package array.
  EXPECT_EQ(doc["job"]["message"], "scan_done");
  EXPECT_EQ(doc["results"], json::array({{{"kept", true}}}));
  EXPECT_EQ(doc["packages"], json::array());
}

}  // namespace
}  // namespace kel::driver::modules
