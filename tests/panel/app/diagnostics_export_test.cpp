/*
 * Follows a diagnostics export from finding the command-line tool, through running it and reading
 * its output, to the script that tells the page. A shell script takes the tool's place, so each
 * test picks output, exit status and delay. The same output is read in two ways, by
 * page_bundle_result and by run_cli_bundle_task, and a table sets their differing results side by
 * side. In the message tests the answer comes back through an evaluate callback that may run on
 * another thread, so the recorders lock and the tests wait.
 */
#include "panel/app/diagnostics_export.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <map>
#include <memory>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "platform/panel_window.h"
#include "tests/support/temp_dir.h"

namespace kel::driver {
namespace {

using namespace std::chrono_literals;

// A stand-in for kel-driver-cli: records its arguments, prints output and exits with status.
class FakeCli {
 public:
  FakeCli(const std::string& output, int status, const std::string& extra_shell = "") {
    path_ = dir_.file("kel-driver-cli");
    test::write_file(dir_.file("out.txt"), output);
    // The output goes through a file of its own, so it may hold quotes and newlines without shell
    // quoting. extra_shell is placed right before cat and must therefore end with a newline. Each
    // run overwrites args.txt, so args() shows the latest run only.
    test::write_file(path_, "#!/bin/sh\nfor a in \"$@\"; do echo \"$a\"; done > '" + dir_.file("args.txt") + "'\n" +
                                extra_shell + "cat '" + dir_.file("out.txt") + "'\nexit " + std::to_string(status) + "\n");
    ::chmod(path_.c_str(), 0755);
  }
  const std::string& path() const { return path_; }
  std::string args() const { return test::read_file(dir_.file("args.txt")); }
  const test::TempDir& dir() const { return dir_; }

 private:
  test::TempDir dir_;
  std::string path_;
};

BundleResult page_result(const FakeCli& cli) {
  // page_bundle_result judges a finished run and does not start the tool, so the run is made here.
  return page_bundle_result(cli.path(), platform::run_process({cli.path(), "bundle"}, 20s));
}

TEST(DiagnosticsExport, ToolOutputTable) {
  // page and hook are the results expected from the two readings of one output.
  struct Case {
    const char* output;
    int status;
    BundleResult page;
    BundleResult hook;
  };
  // With status 1 the page gets only the error text, the hook the whole output including its
  // newline.
  const std::string failure = "{\"ok\":false,\"error\":\"could not write zip\"}\n";
  // A log line precedes the JSON. The hook still finds the path, while the page reports success
  // with the entire trimmed text.
  const std::string logged = "collecting...\n{\"ok\":true,\"path\":\"/tmp/b.zip\"}\n";
  // Success without a path is accepted for the page with a substitute text but refused by the
  // hook. A claim of success with status 1 fails in both; having no error field, it becomes
  // "unknown error" for the page.
  const std::vector<Case> cases = {
      {"{\"ok\":true,\"path\":\"/tmp/b.zip\"}\n", 0, {true, "/tmp/b.zip"}, {true, "/tmp/b.zip"}},
      {failure.c_str(), 1, {false, "could not write zip"}, {false, failure}},
      {logged.c_str(), 0, {true, "collecting...\n{\"ok\":true,\"path\":\"/tmp/b.zip\"}"}, {true, "/tmp/b.zip"}},
      {"done\n", 0, {false, "done"}, {false, "done\n"}},
      {"{\"ok\":true}", 0, {true, "(saved, path unknown)"}, {false, "{\"ok\":true}"}},
      {"", 0, {false, "empty response"}, {false, "empty response"}},
      {"{\"ok\":true,\"path\":\"/tmp/b.zip\"}\n", 1, {false, "unknown error"}, {false, "{\"ok\":true,\"path\":\"/tmp/b.zip\"}\n"}},
      {"{\"ok\":true,\"path\":\"/tmp/a\\\"b.zip\"}\n", 0, {true, "/tmp/a\"b.zip"}, {true, "/tmp/a\"b.zip"}},
  };
  for (const Case& c : cases) {
    FakeCli cli(c.output, c.status);
    EXPECT_EQ(page_result(cli), c.page) << c.output;
    EXPECT_EQ(run_cli_bundle_task(cli.path(), {}), c.hook) << c.output;
  }
}

TEST(DiagnosticsExport, ArgumentsFollowBundleInOrder) {
  FakeCli cli("{\"ok\":true,\"path\":\"/tmp/b.zip\"}\n", 0);
  run_cli_bundle_task(cli.path(), {"--box", "10.77.0.2", "--measurement", "/r/selftest-1.json"});
  EXPECT_EQ(cli.args(), "bundle\n--box\n10.77.0.2\n--measurement\n/r/selftest-1.json\n");
}

TEST(DiagnosticsExport, MissingOrHangingToolIsAnError) {
  EXPECT_EQ(run_cli_bundle_task(std::nullopt, {}), BundleResult(false, "kel-driver-cli not found"));
  // The page's text names the places searched; the hook's is shorter.
  EXPECT_EQ(page_bundle_result(std::nullopt, {}),
            BundleResult(false, "kel-driver-cli not found in bundle or /usr/local/bin or /opt/homebrew/bin"));
  // The sleep comes before the output, so the 300 ms limit expires before the success line is
  // printed.
  FakeCli hanging("{\"ok\":true,\"path\":\"/tmp/b.zip\"}\n", 0, "sleep 30\n");
  EXPECT_EQ(run_cli_bundle_task(hanging.path(), {}, 300ms), BundleResult(false, "kel-driver-cli timed out"));
}

TEST(DiagnosticsExport, CandidatesMustBeSafeExecutables) {
  FakeCli cli("", 0);
  EXPECT_TRUE(cli_tool_acceptable(cli.path()));
  ::chmod(cli.path().c_str(), 0775);
  // Mode 0775 is executable but writable by the group, which is enough to refuse it.
  EXPECT_FALSE(cli_tool_acceptable(cli.path()));
  ::chmod(cli.path().c_str(), 0644);
  EXPECT_FALSE(cli_tool_acceptable(cli.path()));
  // A folder has execute bits too, so the check must also look at the file type.
  EXPECT_FALSE(cli_tool_acceptable(cli.dir().path()));
  ::chmod(cli.path().c_str(), 0755);
  // Candidates are tried in order, and the missing file and the folder are passed over. This needs
  // the mode set back to 0755 just before.
  EXPECT_EQ(find_cli_tool({cli.dir().file("absent"), cli.dir().path(), cli.path()}), cli.path());
  EXPECT_EQ(find_cli_tool({}), std::nullopt);
  // Places relative to the executable come before the system-wide one, and the ".." is left
  // unresolved.
  EXPECT_EQ(cli_tool_candidates("/opt/x/panel"), (std::vector<std::string>{"/opt/x/panel/kel-driver-cli",
                                                                          "/opt/x/panel/../cli/kel-driver-cli",
                                                                          "/usr/local/bin/kel-driver-cli"}));
}

TEST(DiagnosticsExport, CallbackScriptText) {
  EXPECT_EQ(diagnostics_callback_script(true, "/tmp/b.zip"),
            "if (window.onDiagnosticsResult) { const [ok, res] = [true,\"/tmp/b.zip\"]; window.onDiagnosticsResult(ok, res); }");
  // The quote is escaped as JSON, so the text cannot end the string literal early.
  EXPECT_EQ(diagnostics_callback_script(false, "a\"b"),
            "if (window.onDiagnosticsResult) { const [ok, res] = [false,\"a\\\"b\"]; window.onDiagnosticsResult(ok, res); }");
  // A lone 0xff byte is not valid UTF-8 and cannot be written as JSON, so a fixed text takes its
  // place.
  EXPECT_EQ(diagnostics_callback_script(false, std::string("\xff", 1)),
            "if (window.onDiagnosticsResult) { const [ok, res] = [false, 'serialization error']; window.onDiagnosticsResult(ok, res); }");
}

TEST(DiagnosticsExport, ScriptMessagesAnswerOnlyTheExportCommand) {
  FakeCli cli("{\"ok\":true,\"path\":\"/tmp/b.zip\"}\n", 0);
  std::mutex m;
  std::condition_variable cv;
  std::vector<std::string> scripts;
  auto evaluate = [&](const std::string& s) {
    std::lock_guard<std::mutex> lock(m);
    scripts.push_back(s);
    cv.notify_all();
  };
  // This is valid JSON but a bare string, not an object with a cmd, so it is not taken.
  EXPECT_FALSE(handle_native_script_message("\"export_diagnostics\"", cli.path(), evaluate));
  EXPECT_FALSE(handle_native_script_message("{\"cmd\":\"other\"}", cli.path(), evaluate));
  EXPECT_TRUE(handle_native_script_message("{\"cmd\":\"export_diagnostics\"}", cli.path(), evaluate));
  std::unique_lock<std::mutex> lock(m);
  // The predicate is checked before waiting, so an answer that arrived before the lock was taken
  // is not missed.
  ASSERT_TRUE(cv.wait_for(lock, 20s, [&] { return !scripts.empty(); }));
  EXPECT_EQ(scripts, std::vector<std::string>{diagnostics_callback_script(true, "/tmp/b.zip")});
}

// A page's script channel: keeps the handlers and records the scripts evaluated.
class FakeScriptChannel : public platform::IScriptChannel {
 public:
  // The handler map is not covered by the mutex, which guards scripts_ alone; adding, removing and
  // posting belong on one thread.
  void add_handler(const std::string& name, Handler handler) override { handlers_[name] = std::move(handler); }
  void remove_handler(const std::string& name) override { handlers_.erase(name); }
  void evaluate(const std::string& script) override {
    std::lock_guard<std::mutex> lock(mutex_);
    scripts_.push_back(script);
    changed_.notify_all();
  }
  // Posts body under name as the page would; false when no handler has that name.
  bool post(const std::string& name, const std::string& body) {
    auto it = handlers_.find(name);
    if (it == handlers_.end()) return false;
    it->second(body);
    return true;
  }
  std::vector<std::string> wait_scripts(size_t count) {
    std::unique_lock<std::mutex> lock(mutex_);
    // After 20 seconds the wait gives up and returns what has arrived, so a missing script fails
    // the comparison instead of hanging the test.
    changed_.wait_for(lock, 20s, [&] { return scripts_.size() >= count; });
    return scripts_;
  }

 private:
  std::map<std::string, Handler> handlers_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::string> scripts_;
};

TEST(DiagnosticsExport, NativeHandlerOnTheChannelRunsTheToolBesideTheExecutableAndAnswersThePage) {
  FakeCli cli("{\"ok\":false,\"error\":\"disk full\"}\n", 1);
  auto channel = std::make_shared<FakeScriptChannel>();
  // The fake tool's folder is passed as the executable's folder, so the tool is found through the
  // normal candidate search.
  register_native_script_handler(channel, cli.dir().path());
  EXPECT_FALSE(channel->post("other", "{\"cmd\":\"export_diagnostics\"}"));
  // True only means that a handler exists; the unknown command itself must produce no script.
  ASSERT_TRUE(channel->post("native", "{\"cmd\":\"other\"}"));
  ASSERT_TRUE(channel->post("native", "{\"cmd\":\"export_diagnostics\"}"));
  // The bare "disk full" shows that the page's reading is used; the hook's would be the whole JSON
  // line.
  EXPECT_EQ(channel->wait_scripts(1), std::vector<std::string>{diagnostics_callback_script(false, "disk full")});
  EXPECT_EQ(cli.args(), "bundle\n");
}

TEST(DiagnosticsExport, HeadlessWindowRegistersNothingAndDropsScripts) {
  platform::PanelWindow window(nullptr);
  // Even a window without a display offers a channel, so callers can register and evaluate without
  // a null check.
  ASSERT_NE(window.script_channel(), nullptr);
  register_native_script_handler(window.script_channel(), "/nonexistent");
  window.script_channel()->evaluate("window.onDiagnosticsResult(true, 'x')");
  window.remove_script_handler("native");
  EXPECT_TRUE(window.script_handler_removed());
}

}  // namespace
}  // namespace kel::driver
