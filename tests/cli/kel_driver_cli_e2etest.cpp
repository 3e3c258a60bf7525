// kel-driver-cli against the plug-in's IPC port, with the plug-in's main device run by kel-hal-host.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "cli/commands/driver_command_client.h"
#include "tests/support/child_process.h"
#include "tests/support/temp_dir.h"
#include "tests/support/wait_for.h"

namespace {

using namespace std::chrono_literals;
using kel::test::ChildProcess;

// Runs the real command-line tool as a child process, against a plug-in that a second child
// process hosts, and checks exit codes, output and what the plug-in reports afterwards. The
// fixture's cli runs the tool once and returns a CliRun; start_host has to succeed before a
// command can get an answer, and stop_host ends the host so that the silent port can be tested
// too. The status helpers turn the tool's text into JSON whose member order can be compared. Both
// tests stop at once outside the test network namespace.
struct CliRun {
  int code = -1;
  std::string out;
  std::string err;
};

class KelDriverCliEndToEnd : public ::testing::Test {
 protected:
  CliRun cli(const std::vector<std::string>& args) {
    std::vector<std::string> full = {KEL_DRIVER_CLI_PATH};
    full.insert(full.end(), args.begin(), args.end());
    CliRun r;
    {
      // Each run uses the same two output files, so runs must follow one another, and their text
      // is copied into the result before the next one starts.
      ChildProcess child(full, dir_.file("cli.out"), dir_.file("cli.err"));
      EXPECT_TRUE(child.started());
      r.code = child.wait(10s);
    }
    r.out = kel::test::read_file(dir_.file("cli.out"));
    r.err = kel::test::read_file(dir_.file("cli.err"));
    return r;
  }

  // Starts the plug-in's main device under kel-hal-host and waits until its IPC port answers.
  bool start_host() {
    kel::test::ChildSetup setup;
    // Keeps a plug-in path set in the developer's shell from reaching the host; the plug-in under
    // test is named by --plugin.
    setup.dropped_env = {"KEL_PLUGIN_PATH"};
    // Shared memory and log are placed in the test's own folder, and host_log reads the log from
    // there.
    setup.extra_env = {"KEL_DRIVER_SHM_PATH=" + dir_.file("telemetry.shm"), "KEL_DRIVER_LOG_FILE=" + dir_.file("driver.log")};
    host_ = std::make_unique<ChildProcess>(
        std::vector<std::string>{KEL_HAL_HOST_PATH, "--plugin", KEL_DRIVER_SO, "--json", "--quiet", "--main-device",
                                 "--duration", "120"},
        dir_.file("host.out"), dir_.file("host.err"), setup);
    // A started process does not yet mean an open port, so the status command is repeated every 50
    // ms for up to 20 s until the reply is not empty. Without the wait the first command of a test
    // would race the host's start.
    return host_->started() &&
           kel::test::wait_for([] { return !kel::cli::send_driver_command("status").empty(); }, 20s, 50ms);
  }
  int stop_host() {
    // Needs an earlier start_host, as host_ is null until then. The exit code returned is expected
    // to be 0, so the host has to end in good order when told to stop.
    host_->terminate();
    return host_->wait(30s);
  }
  std::string host_log() const {
    return kel::test::read_file(dir_.file("host.err")) + kel::test::read_file(dir_.file("driver.log"));
  }

  kel::test::TempDir dir_;
  // Declared after dir_ and so destroyed before it: the child process object goes before the
  // folder its files are in.
  std::unique_ptr<ChildProcess> host_;
};

// The reply line of a status run, read with its members in the order they came.
nlohmann::ordered_json status_reply(const CliRun& r) {
  const std::string header = "[KEL-DRIVER-CLI] Driver Status:\n";
  // The search from position 0 tests for a prefix. Empty output already fails that test, so back()
  // is not called on an empty string.
  if (r.out.rfind(header, 0) != 0 || r.out.back() != '\n') {
    ADD_FAILURE() << "not a status reply: " << r.out;
    // ADD_FAILURE does not leave the function, so an empty object is returned and the caller's own
    // checks on members fail next.
    return nlohmann::ordered_json::object();
  }
  const std::string line = r.out.substr(header.size(), r.out.size() - header.size() - 1);
  // The false turns exceptions off; broken text comes back as a discarded value, which the next
  // line tests.
  nlohmann::ordered_json reply = nlohmann::ordered_json::parse(line, nullptr, false);
  if (reply.is_discarded() || !reply.is_object()) {
    ADD_FAILURE() << "status reply is not a JSON object: " << line;
    return nlohmann::ordered_json::object();
  }
  return reply;
}

// Works as an order check because ordered_json keeps members as they came; plain json would sort
// them by name.
std::vector<std::string> member_names(const nlohmann::ordered_json& object) {
  std::vector<std::string> names;
  for (auto it = object.begin(); it != object.end(); ++it) names.push_back(it.key());
  return names;
}

TEST_F(KelDriverCliEndToEnd, StatusAndSetIpTalkToThePluginAndLeaveItsServerPortAlone) {
  ASSERT_TRUE(kel::test::in_test_namespace()) << "run through tests/netns-run";
  ASSERT_TRUE(start_host()) << host_log();

  const CliRun status = cli({"status"});
  EXPECT_EQ(status.code, 0);
  const nlohmann::ordered_json reply = status_reply(status);
  // Names and order are both fixed here, so a member added to the reply or moved in it needs a
  // change in this list.
  const std::vector<std::string> expected_members = {
      "tx_packets",   "rx_packets",      "underruns",          "overruns",     "send_errors",  "tx_peak",
      "push_peak",    "channels",        "frames_per_packet",  "server_ip",    "server_port",  "ptp_synced",
      "domain_rate_ppb", "domain_rate_usable", "rate_raw_ppb", "rate_spread", "rate_jitter_ns", "rate_points",
      "ptp_drift_ms", "jitter_buffer_size", "timeline_steps", "foreign_datagrams", "stray_datagrams",
      "non_finite_samples", "limited_samples", "cluster"};
  EXPECT_EQ(member_names(reply), expected_members) << status.out;
  // Must stop the test if cluster is missing, because reading an absent key from a const object
  // with [] is undefined.
  ASSERT_TRUE(reply.contains("cluster") && reply["cluster"].is_object()) << status.out;
  EXPECT_EQ(member_names(reply["cluster"]),
            (std::vector<std::string>{"server_active", "active_master_id", "worker_count"}));
  ASSERT_TRUE(reply.contains("server_port"));
  // The port's value is not assumed; it is the baseline for the comparisons after each set-ip.
  const auto server_port = reply["server_port"];

  // The plug-in answers set_ip with its telemetry but keeps its target: the tool says so.
  const CliRun set_ip = cli({"set-ip", "10.0.0.1"});
  EXPECT_EQ(set_ip.out.rfind("[KEL-DRIVER-CLI] Setting target server IP to 10.0.0.1...\n"
                             "[KEL-DRIVER-CLI] Driver response: {\"tx_packets\":",
                             0),
            0u)
      << set_ip.out;
  if (reply.value("server_ip", "") != "10.0.0.1") {
    EXPECT_EQ(set_ip.code, 1) << set_ip.out;
    EXPECT_EQ(set_ip.err.rfind("[KEL-DRIVER-CLI] Error: target IP not changed: the driver still reports server_ip '", 0),
              0u)
        << set_ip.err;
  }
  EXPECT_EQ(status_reply(cli({"status"}))["server_port"], server_port);

  // What the port would take as a port change never leaves the tool.
  const CliRun refused = cli({"set-ip", "set_port 9"});
  EXPECT_EQ(refused.code, 1);
  EXPECT_EQ(refused.out, "");
  EXPECT_EQ(status_reply(cli({"status"}))["server_port"], server_port);

  EXPECT_EQ(stop_host(), 0) << host_log();
  const CliRun after = cli({"status"});
  // A silent port is a result that status can report, so it ends with 0; set-ip could not do its
  // work and ends with 1.
  EXPECT_EQ(after.code, 0);
  EXPECT_EQ(after.out,
            "[KEL-DRIVER-CLI] Driver IPC port 5105 not responding (check if coreaudiod / KelvaneAudio.driver is "
            "active).\n");
  const CliRun set_after = cli({"set-ip", "10.0.0.1"});
  EXPECT_EQ(set_after.code, 1);
}

TEST_F(KelDriverCliEndToEnd, HelpOfEveryCommandDoesNothingElseAndUnknownWordsEndWithTwo) {
  ASSERT_TRUE(kel::test::in_test_namespace()) << "run through tests/netns-run";
  const std::string desktop = std::string(std::getenv("HOME")) + "/Desktop";
  // Removes the whole Desktop folder under HOME, so an older bundle cannot fail the check after
  // the loop. HOME must be set and must be one whose Desktop may be lost; the namespace check
  // above stops the test first when it is run elsewhere.
  std::filesystem::remove_all(desktop);
  for (const char* command : {"bundle", "stagebox-listen", "stagebox-pull", "status", "set-ip", "inspect"}) {
    const CliRun r = cli({command, "--help"});
    EXPECT_EQ(r.code, 0) << command;
    EXPECT_EQ(r.out.rfind(std::string("Usage: kel-driver-cli ") + (std::string(command) == "set-ip" ? "set-ip" : command),
                          0),
              0u)
        << r.out;
    EXPECT_EQ(r.err, "") << command;
  }
  EXPECT_FALSE(std::filesystem::exists(desktop)) << "a bundle was written";
  // A misspelled command and misspelled options of known commands end alike: code 2, apart from
  // the 1 of a command that failed, with the usage on standard error and nothing on standard
  // output.
  for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
           {"stauts"}, {"bundle", "--outt", "x.zip"}, {"stagebox-listen", "--onse"}}) {
    const CliRun r = cli(args);
    EXPECT_EQ(r.code, 2) << args[0];
    EXPECT_EQ(r.out, "") << args[0];
    EXPECT_NE(r.err.find("Usage:"), std::string::npos) << r.err;
  }
}

}  // namespace
