// stagebox-pull and stagebox-listen of the built tool against kel-box-emu in the peer namespace
// (10.77.0.2), the tool on this side (10.77.0.1).
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "tests/support/child_process.h"
#include "tests/support/peer_namespace.h"
#include "tests/support/temp_dir.h"
#include "tests/support/tool_run.h"
#include "tests/support/wait_for.h"

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

const std::string kBoxEmu = KEL_BUILD_DIR "/tools/kel-box-emu";
// Newline, tab, quotes and backslash all need escaping in JSON, so an equal file in the store
// proves that escaping and unescaping cancel out.
const std::string kLog = "boot ok\n\tline \"two\" \\ end\n";
const std::string kDmesg = "[0.1] usb 1-1: new device\n";

// Every file under the store, by its path below the root.
std::vector<std::pair<std::string, std::string>> stored_files(const std::string& root) {
  std::vector<std::pair<std::string, std::string>> files;
  // Iterating over a missing folder would throw, and a store that was never created simply holds
  // no files.
  if (!fs::exists(root)) return files;
  for (const auto& entry : fs::recursive_directory_iterator(root))
    if (entry.is_regular_file())
      files.emplace_back(fs::relative(entry.path(), root).string(), kel::test::read_file(entry.path().string()));
  // Sorting by path gives a fixed order to compare with, since directory iteration promises none.
  std::sort(files.begin(), files.end());
  return files;
}

class StageboxReportsEndToEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    // Skipping returns from SetUp at once, so a run outside the test namespaces does not fail on
    // the missing peer.
    if (!kel::test::in_test_namespace()) GTEST_SKIP() << "only inside tests/netns-run";
    ASSERT_GT(peer_.holder(), 0) << "no peer namespace";
  }
  void TearDown() override {
    // The pointer is null when the test was skipped, started no box, or stopped and reset the box
    // itself.
    if (box_) {
      box_->terminate();
      box_->wait(5s);
    }
  }
  // Starts the box with its report options and waits until it answers.
  void start_box(const std::vector<std::string>& extra) {
    std::vector<std::string> args = {kBoxEmu, "--name", "box-e2e", "--beacon-port", "0", "--quiet",
                                     "--report-node", "box-e2e", "--report-timestamp", "2030-05-06T01:02:03Z",
                                     "--report-log", kLog, "--report-dmesg", kDmesg};
    args.insert(args.end(), extra.begin(), extra.end());
    // The new box is started before the assignment drops the old one, so a test that starts a
    // second box must end the first beforehand.
    box_ = std::make_unique<kel::test::ChildProcess>(kel::test::in_namespace(peer_.holder(), args), dir_.file("box.out"),
                                                     dir_.file("box.err"));
    ASSERT_TRUE(box_->started());
    // A box set up to answer with a fault never gives a successful pull. An error that the box
    // itself returned therefore also counts as a sign that it is up.
    ASSERT_TRUE(kel::test::wait_for(
        [&] { return cli({"stagebox-pull", "10.77.0.2"}) == 0 || read("cli.err").find("returned error") != std::string::npos; },
        10s, 100ms))
        << read("box.err") << read("cli.err");
    // The pull used as a probe may have filed a report. Left there, it would show up among the
    // test's files and push the next one into a folder with a counter.
    fs::remove_all(root());
  }
  int cli(const std::vector<std::string>& args) {
    // HOME points into the temporary folder, so the tool's desktop store lands below dir_, where
    // root() looks for it.
    std::vector<std::string> command = {"env", "HOME=" + dir_.path(), KEL_DRIVER_CLI_PATH};
    command.insert(command.end(), args.begin(), args.end());
    return kel::test::run_tool(command, {}, dir_.file("cli.out"), 60s, dir_.file("cli.err"));
  }
  std::string read(const std::string& name) { return kel::test::read_file(dir_.file(name)); }
  std::string root() const { return dir_.path() + "/Desktop/KelvaneAudio/stagebox"; }

  kel::test::TempDir dir_;
  kel::test::PeerNamespace peer_;
  // Declared last and so destroyed first: the box is let go before the namespace it runs in and
  // the folder that takes its output.
  std::unique_ptr<kel::test::ChildProcess> box_;
};

// Both ways of framing the answer must lead to the same two files. Each round can expect the same
// folder name, without a counter, because start_box empties the store.
TEST_F(StageboxReportsEndToEnd, PullStoresThePlainAndTheChunkedAnswer) {
  for (const char* reply : {"plain", "chunked"}) {
    start_box({"--logs-reply", reply});
    ASSERT_EQ(cli({"stagebox-pull", "10.77.0.2"}), 0) << reply << read("cli.err");
    EXPECT_EQ(stored_files(root()),
              (std::vector<std::pair<std::string, std::string>>{
                  {"box-e2e/2030-05-06/01-02-03_ondemand/dmesg.log", kDmesg},
                  {"box-e2e/2030-05-06/01-02-03_ondemand/stagebox.log", kLog}}))
        << reply;
    EXPECT_NE(read("cli.out").find("Successfully stored stagebox logs in: " + root() + "/box-e2e/"), std::string::npos);
    box_->terminate();
    box_->wait(5s);
    box_.reset();
  }
}

TEST_F(StageboxReportsEndToEnd, PullFailsOnAnErrorStatusAndOnAnEmptyAnswer) {
  start_box({"--http-fault", "/api/v1/logs=404"});
  EXPECT_EQ(cli({"stagebox-pull", "10.77.0.2"}), 1);
  // Searching with rfind from position 0 can match just at the start, so this checks a prefix and
  // leaves the rest of the status line open.
  EXPECT_EQ(read("cli.err").rfind("[KEL-DRIVER-CLI] Stagebox returned error: HTTP/1.1 404 ", 0), 0u) << read("cli.err");
  box_->terminate();
  box_->wait(5s);
  start_box({"--logs-reply", "empty"});
  EXPECT_EQ(cli({"stagebox-pull", "10.77.0.2"}), 1);
  EXPECT_EQ(read("cli.err"), "[KEL-DRIVER-CLI] Stagebox returned error: no response\n");
  EXPECT_TRUE(stored_files(root()).empty());
}

TEST_F(StageboxReportsEndToEnd, PushedReportsReachTheListener) {
  kel::test::ChildProcess listener({"env", "HOME=" + dir_.path(), KEL_DRIVER_CLI_PATH, "stagebox-listen", "7100", "--once"},
                                   dir_.file("listen.out"), dir_.file("listen.err"));
  ASSERT_TRUE(listener.started());
  // Pushing before the listener has its port open would fail, so its own message is awaited first.
  ASSERT_TRUE(kel::test::wait_for([&] { return read("listen.out").find("single report mode") != std::string::npos; },
                                  10s, 20ms));
  // Runs the emulator as a sender inside the peer namespace and returns its exit code: 1 after the
  // refused push below, 0 after the stored one.
  auto push = [&](const std::string& framing) {
    return kel::test::run_tool(
        kel::test::in_namespace(peer_.holder(),
                                {kBoxEmu, "--report-node", "box-push", "--report-event", "crash", "--report-timestamp",
                                 "2030-05-06T01:02:03Z", "--report-log", kLog, "--report-crash", "bt #0\n",
                                 "--push-report", "10.77.0.1:7100", "--push-framing", framing}),
        {}, dir_.file("push.out"), 60s, dir_.file("push.err"));
  };
  // Without a length the body comes after the header and is not waited for: 400, and the single
  // report mode goes on.
  EXPECT_EQ(push("nolength"), 1);
  EXPECT_NE(read("push.out").find("HTTP/1.1 400 Bad Request"), std::string::npos) << read("push.out");
  EXPECT_EQ(push("split"), 0) << read("push.out") << read("push.err");
  // The listener ends by itself with 0 after the second push, which shows that the refused one did
  // not use up the single report.
  EXPECT_EQ(listener.wait(5s), 0);
  EXPECT_EQ(stored_files(root()), (std::vector<std::pair<std::string, std::string>>{
                                      {"box-push/2030-05-06/01-02-03_crash/crash_backtrace.log", "bt #0\n"},
                                      {"box-push/2030-05-06/01-02-03_crash/stagebox.log", kLog}}));
  EXPECT_NE(read("listen.out").find("[KEL-DRIVER-CLI] Stored report from 'box-push' (crash) in: " + root()),
            std::string::npos);
}

TEST_F(StageboxReportsEndToEnd, PushFromOutsideTheLocalSubnetsIsClosedUnanswered) {
  // The box also holds 10.88.0.2, reachable from here through the veth pair but on no local subnet.
  ASSERT_EQ(kel::test::run_tool(kel::test::in_namespace(peer_.holder(), {"ip", "addr", "add", "10.88.0.2/32", "dev", "kel1"})), 0);
  // A /32 route makes the address reachable without creating a subnet around it. Answers could get
  // back to the box, so the missing answer comes from the listener's choice and not from the
  // network.
  ASSERT_EQ(kel::test::run_tool({"ip", "route", "add", "10.88.0.2/32", "dev", "kel0"}), 0);
  kel::test::ChildProcess listener({"env", "HOME=" + dir_.path(), KEL_DRIVER_CLI_PATH, "stagebox-listen", "7100", "--once"},
                                   dir_.file("listen.out"), dir_.file("listen.err"));
  ASSERT_TRUE(listener.started());
  ASSERT_TRUE(kel::test::wait_for([&] { return read("listen.out").find("single report mode") != std::string::npos; },
                                  10s, 20ms));
  auto push = [&](const std::string& from) {
    return kel::test::run_tool(kel::test::in_namespace(peer_.holder(), {kBoxEmu, "--report-node", "box-far",
                                                                        "--push-report", "10.77.0.1:7100",
                                                                        "--push-from", from}),
                               {}, dir_.file("push.out"), 60s, dir_.file("push.err"));
  };
  EXPECT_EQ(push("10.88.0.2"), 1);
  // The connection was closed without a status line, so the emulator has nothing but an empty line
  // to print.
  EXPECT_EQ(read("push.out"), "\n");
  EXPECT_TRUE(stored_files(root()).empty());
  // The same listener still takes a report from the local subnet and then ends, so the ignored
  // connection did not count as its single report.
  EXPECT_EQ(push("10.77.0.2"), 0) << read("push.out");
  EXPECT_EQ(listener.wait(5s), 0);
  // Comparing the whole error output also proves that the accepted push added no message of its
  // own.
  EXPECT_EQ(read("listen.err"),
            "[KEL-DRIVER-CLI] Ignored a connection from 10.88.0.2: not on a local wired network (1 ignored so far).\n");
}

}  // namespace
