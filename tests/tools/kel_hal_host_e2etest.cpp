// Runs the built kel-hal-host against the built plug-in, as a test or a developer would.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <string>
#include <vector>

// Starts the tool as a child process for each test, collects its two output streams and exit
// status, and checks them against fixed expectations. Tests that ask for JSON parse standard
// output into a report and look fields up in it; the others search the raw text. No state passes
// between tests, since each run gets its own process and pipes. The expectations pin the tool's
// exit codes: 0 for success, 2 for a usage error, 3 for a plug-in that is not there and 5 for a
// refused StartIO.
extern char** environ;

namespace {

struct Result {
  // Stays -1 when the pipes or the spawn fail, a value no finished child can give, since exit
  // statuses run from 0 to 255.
  int exit_code = -1;
  std::string out;
  std::string err;
};

// Runs the tool with args (no shell) and a time limit; the environment is ours without
// KEL_PLUGIN_PATH, so only --plugin or the default location names the plug-in.
Result run_tool(const std::vector<std::string>& args) {
  Result r;
  int out_pipe[2], err_pipe[2];
  // Close-on-exec keeps the original pipe ends out of the child, which gets only the copies made
  // as descriptors 1 and 2. Together with the parent closing its write ends after the spawn, this
  // lets the reads below see end of file once the child's copies are closed.
  if (::pipe2(out_pipe, O_CLOEXEC) != 0 || ::pipe2(err_pipe, O_CLOEXEC) != 0) return r;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out_pipe[1], 1);
  posix_spawn_file_actions_adddup2(&actions, err_pipe[1], 2);
  std::vector<std::string> argv_text = {KEL_HAL_HOST_PATH};
  argv_text.insert(argv_text.end(), args.begin(), args.end());
  // The pointers refer into argv_text, so it must be complete before this loop and unchanged until
  // the spawn; a later insertion could move the strings.
  std::vector<char*> argv;
  for (std::string& a : argv_text) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<char*> env;
  for (char** e = environ; *e; ++e)
    if (std::strncmp(*e, "KEL_PLUGIN_PATH=", 16) != 0) env.push_back(*e);
  env.push_back(nullptr);
  pid_t pid = -1;
  // Returns the error number itself instead of setting errno, so any nonzero value means that no
  // child exists to wait for.
  const int rc = posix_spawn(&pid, KEL_HAL_HOST_PATH, &actions, nullptr, argv.data(), env.data());
  posix_spawn_file_actions_destroy(&actions);
  ::close(out_pipe[1]);
  ::close(err_pipe[1]);
  if (rc != 0) {
    ::close(out_pipe[0]);
    ::close(err_pipe[0]);
    return r;
  }
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  // Entry i of fds feeds entry i of sinks. Both pipes are drained in one loop because a child
  // blocked on a full error pipe would never finish its standard output.
  pollfd fds[2] = {{out_pipe[0], POLLIN, 0}, {err_pipe[0], POLLIN, 0}};
  std::string* sinks[2] = {&r.out, &r.err};
  int open_pipes = 2;
  while (open_pipes > 0 && std::chrono::steady_clock::now() < deadline) {
    // The 100 ms timeout brings the loop back to its deadline check even when the child prints
    // nothing.
    if (::poll(fds, 2, 100) <= 0) continue;
    for (int i = 0; i < 2; ++i) {
      // A hang-up can arrive without POLLIN, and only the read that then returns 0 closes the
      // pipe, so both flags must lead to it.
      if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP))) continue;
      char buf[4096];
      const ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
      if (n > 0) {
        sinks[i]->append(buf, size_t(n));
      } else {
        ::close(fds[i].fd);
        // poll skips negative descriptors, so a finished pipe no longer wakes it while the other
        // one is still open.
        fds[i].fd = -1;
        --open_pipes;
      }
    }
  }
  // A pipe still open here means the 60 s ran out; killing the child lets the wait below return.
  if (open_pipes > 0) ::kill(pid, SIGKILL);
  for (pollfd& f : fds)
    if (f.fd >= 0) ::close(f.fd);
  int status = 0;
  ::waitpid(pid, &status, 0);
  // Death by a signal is reported as the shell does it: SIGKILL, number 9, gives 137.
  r.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return r;
}

nlohmann::json parse_json(const Result& r) {
  try {
    return nlohmann::json::parse(r.out);
  } catch (const std::exception& e) {
    // Records a failure without ending the test, and shows both streams because the reason for
    // missing JSON is often on standard error.
    ADD_FAILURE() << "not JSON: " << e.what() << "\nstdout: " << r.out << "\nstderr: " << r.err;
    return nlohmann::json::object();
  }
}

TEST(KelHalHost, ListReportsTheStageboxDeviceAndItsStreamConfiguration) {
  const Result r = run_tool({"--plugin", KEL_DRIVER_SO, "--list", "--json"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  const nlohmann::json j = parse_json(r);
  EXPECT_EQ(j["mode"], "list");
  EXPECT_EQ(j["plugin"]["initialize"]["ok"], true);
  EXPECT_EQ(j["plugin"]["devices"], nlohmann::json::array({10}));
  EXPECT_EQ(j["plugin"]["reference_count_after_release"], 0);
  // Fatal on a mismatch, because the next line indexes the first device; the stream and control
  // counts below guard their indexes in the same way.
  ASSERT_EQ(j["devices"].size(), 1u);
  const nlohmann::json& d = j["devices"][0];
  EXPECT_EQ(d["id"], 10);
  EXPECT_EQ(d["name"], "Kelvane Audio Stagebox (MOTU UltraLite-mk3)");
  EXPECT_EQ(d["uid_translates_to"], 10);
  EXPECT_EQ(d["input_channels"], 18);
  EXPECT_EQ(d["output_channels"], 14);
  EXPECT_EQ(d["input_streams"], nlohmann::json::array({11}));
  EXPECT_EQ(d["output_streams"], nlohmann::json::array({12}));
  ASSERT_EQ(d["streams"].size(), 2u);
  EXPECT_EQ(d["streams"][0]["id"], 11);
  EXPECT_EQ(d["streams"][0]["direction"], "input");
  EXPECT_EQ(d["streams"][0]["channels"], 18);
  EXPECT_EQ(d["streams"][1]["id"], 12);
  EXPECT_EQ(d["streams"][1]["direction"], "output");
  EXPECT_EQ(d["streams"][1]["channels"], 14);
  EXPECT_EQ(d["streams"][1]["virtual_format"]["format_id"], "lpcm");
  ASSERT_EQ(d["controls"].size(), 2u);
  EXPECT_EQ(d["controls"][0]["id"], 13);
  EXPECT_EQ(d["controls"][0]["class"], "vlme");
  EXPECT_EQ(d["controls"][1]["id"], 14);
  EXPECT_EQ(d["controls"][1]["class"], "mute");
  EXPECT_EQ(d["input_names"].size(), 18u);
  EXPECT_EQ(d["output_names"].size(), 14u);
}

TEST(KelHalHost, HumanListingNamesTheDeviceAndItsChannels) {
  const Result r = run_tool({"--plugin", KEL_DRIVER_SO, "--list"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_NE(r.out.find("device 10 \"Kelvane Audio Stagebox (MOTU UltraLite-mk3)\""), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("18 in / 14 out channels"), std::string::npos) << r.out;
}

// Until the plug-in carries IO, its StartIO refuses with 'stop'; once it does, the run goes ahead.
// Each of the next two tests pins one of these and is skipped while the plug-in does the other.
TEST(KelHalHost, RefusedStartIoIsReportedAndFailsTheRun) {
  const Result r = run_tool({"--plugin", KEL_DRIVER_SO, "--lockstep", "16", "--json"});
  const nlohmann::json j = parse_json(r);
  // The report has to be read before the exit code is checked, because it decides whether this
  // test applies at all.
  if (j["run"]["start_io"]["ok"] == true) GTEST_SKIP() << "the plug-in accepts StartIO";
  EXPECT_EQ(r.exit_code, 5) << r.err;
  EXPECT_EQ(j["run"]["device"], 10);
  EXPECT_EQ(j["run"]["client_added"], true);
  EXPECT_EQ(j["run"]["start_io"]["attempted"], true);
  EXPECT_EQ(j["run"]["start_io"]["text"], "stop");
  EXPECT_EQ(j["run"]["stop_io_called"], false);
  EXPECT_EQ(j["io"]["cycles"], 0);
  EXPECT_EQ(j["exit_code"], 5);
  ASSERT_EQ(j["errors"].size(), 1u);
  EXPECT_NE(j["errors"][0].get<std::string>().find("StartIO on device 10 refused: stop"), std::string::npos);
  EXPECT_NE(r.err.find("StartIO on device 10 refused"), std::string::npos) << r.err;
}

TEST(KelHalHost, AcceptedStartIoRunsTheLockstepCyclesAndStopsIo) {
  const Result r = run_tool({"--plugin", KEL_DRIVER_SO, "--lockstep", "16", "--json"});
  const nlohmann::json j = parse_json(r);
  if (j["run"]["start_io"]["ok"] != true) GTEST_SKIP() << "the plug-in refuses StartIO";
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(j["io"]["cycles"], 16);
  // Lockstep makes one read and one write call per cycle, so 16 cycles give 16 of each.
  EXPECT_EQ(j["io"]["read_calls"], 16);
  EXPECT_EQ(j["io"]["write_calls"], 16);
  EXPECT_EQ(j["io"]["call_errors"], 0);
  EXPECT_EQ(j["run"]["stop_io"]["ok"], true);
  EXPECT_EQ(j["run"]["remove_client"]["ok"], true);
  EXPECT_TRUE(j["errors"].empty());
}

TEST(KelHalHost, ToleratedStartFailureEndsWithoutAnError) {
  const Result r = run_tool({"--plugin", KEL_DRIVER_SO, "--lockstep", "16", "--allow-start-failure", "--json"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  const nlohmann::json j = parse_json(r);
  EXPECT_TRUE(j["errors"].empty());
  const bool refused = j["run"]["start_io"]["ok"] != true;
  // Holds whichever way the plug-in answers: a refusal moves from the errors to a single warning,
  // and an accepted start leaves none.
  EXPECT_EQ(j["warnings"].size(), refused ? 1u : 0u);
}

TEST(KelHalHost, MissingPluginIsReportedWithItsExitCode) {
  const Result r = run_tool({"--plugin", "/nonexistent/KelvaneAudio.so", "--list", "--json"});
  EXPECT_EQ(r.exit_code, 3);
  const nlohmann::json j = parse_json(r);
  EXPECT_EQ(j["plugin"]["loaded"], false);
  ASSERT_EQ(j["errors"].size(), 1u);
}

TEST(KelHalHost, FindsThePluginBesideItsOwnFolderByDefault) {
  // Depends on run_tool removing KEL_PLUGIN_PATH; a value set in the developer's shell could
  // otherwise name the plug-in and hide a broken default.
  const Result r = run_tool({"--list", "--json"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  const nlohmann::json j = parse_json(r);
  EXPECT_EQ(j["plugin"]["loaded"], true);
  EXPECT_EQ(j["devices"].size(), 1u);
}

TEST(KelHalHost, BadOptionIsAUsageError) {
  const Result r = run_tool({"--lockstep", "0"});
  EXPECT_EQ(r.exit_code, 2);
  EXPECT_NE(r.err.find("usage:"), std::string::npos);
}

}  // namespace
