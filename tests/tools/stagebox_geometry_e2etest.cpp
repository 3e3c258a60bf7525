// kel-hal-host runs the built plug-in against kel-box-emu on loopback: a box that runs at another
// rate and channel count than the device makes the device ask the host for exactly one
// configuration change, after which the device's properties show the box's rate and counts.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/temp_dir.h"

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// A child process by argument vector with extra environment entries, its output in files; killed
// when still running at the end.
class Child {
 public:
  Child(std::vector<std::string> args, const std::vector<std::string>& extra_env, const std::string& out,
        const std::string& err) {
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<std::string> env_text;
    for (char** e = environ; *e; ++e) {
      const bool replaced = std::strncmp(*e, "KEL_PLUGIN_PATH=", 16) == 0 || std::strncmp(*e, "HOME=", 5) == 0 ||
                            std::strncmp(*e, "XDG_CONFIG_HOME=", 16) == 0 ||
                            std::strncmp(*e, "KEL_DRIVER_LOG_FILE=", 20) == 0;
      if (!replaced) env_text.push_back(*e);
    }
    env_text.insert(env_text.end(), extra_env.begin(), extra_env.end());
    std::vector<char*> envp;
    for (std::string& e : env_text) envp.push_back(e.data());
    envp.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&actions, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), envp.data()) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
  }
  ~Child() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  bool started() const { return pid_ > 0; }
  // Waits at most limit; the exit code, or -1 when it had to be killed.
  int wait(std::chrono::milliseconds limit) {
    const auto deadline = Clock::now() + limit;
    while (pid_ > 0) {
      int status = 0;
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      }
      if (Clock::now() >= deadline) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
        pid_ = -1;
        return -1;
      }
      std::this_thread::sleep_for(10ms);
    }
    return -1;
  }

 private:
  pid_t pid_ = -1;
};

// How many lines of text contain part.
size_t count_lines_with(const std::string& text, const std::string& part) {
  size_t n = 0;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    if (text.substr(start, end - start).find(part) != std::string::npos) ++n;
    start = end + 1;
  }
  return n;
}

TEST(StageboxGeometryE2e, BoxAt96kWith8InputsGetsOneConfigurationChangeAndTheDeviceFollows) {
  kel::test::TempDir dir;
  // The host's own home: its configuration names the box on loopback.
  const std::string home = dir.file("home");
  const std::string config_dir = home + "/.config/KelvaneAudio";
  ASSERT_EQ(::mkdir(home.c_str(), 0700), 0);
  ASSERT_EQ(::mkdir((home + "/.config").c_str(), 0700), 0);
  ASSERT_EQ(::mkdir(config_dir.c_str(), 0700), 0);
  ASSERT_TRUE(kel::test::write_file(config_dir + "/driver_config.json", "{\"stagebox_ip\":\"127.0.0.1\"}\n"));

  Child box({KEL_BOX_EMU_PATH, "--duration", "30", "--rates", "48000:18/14,96000:8/8", "--rate", "96000", "--model",
             "UltraLiteMk3", "--card", "MOTU UltraLite-mk3", "--beacon-port", "0", "--quiet", "--json-out",
             dir.file("box.json")},
            {}, dir.file("box.out"), dir.file("box.err"));
  ASSERT_TRUE(box.started());
  std::this_thread::sleep_for(300ms);

  const std::string log_path = dir.file("driver.log");
  Child host({KEL_HAL_HOST_PATH, "--plugin", KEL_DRIVER_SO, "--duration", "4", "--json", "--quiet", "--no-realtime"},
             {"HOME=" + home, "KEL_DRIVER_LOG_FILE=" + log_path}, dir.file("host.json"), dir.file("host.err"));
  ASSERT_TRUE(host.started());
  ASSERT_EQ(host.wait(60s), 0) << kel::test::read_file(dir.file("host.err"));

  nlohmann::json report;
  try {
    report = nlohmann::json::parse(kel::test::read_file(dir.file("host.json")));
  } catch (const std::exception& e) {
    FAIL() << "host report is not JSON: " << e.what() << "\n" << kel::test::read_file(dir.file("host.err"));
  }
  std::vector<nlohmann::json> performed;
  for (const auto& change : report["config_changes"])
    if (change["performed"] == true) performed.push_back(change);
  ASSERT_EQ(performed.size(), 1u) << report["config_changes"].dump(1);
  const nlohmann::json& change = performed[0];
  EXPECT_EQ(change["device"], 10);
  EXPECT_EQ(change["action"], 1);
  EXPECT_EQ(change["status"], 0);
  EXPECT_EQ(change["before"]["sample_rate"], 48000.0);
  EXPECT_EQ(change["before"]["input_channels"], 18);
  EXPECT_EQ(change["after"]["sample_rate"], 96000.0) << "the device's nominal rate and formats after the change";
  EXPECT_EQ(change["after"]["input_channels"], 8);
  EXPECT_EQ(change["after"]["output_channels"], 8);
  EXPECT_GT(report["io"]["cycles"].get<uint64_t>(), 0u);

  const std::string log = kel::test::read_file(log_path);
  EXPECT_EQ(count_lines_with(log, "StageboxDevice: коробка 8 in / 8 out @ 96000 Hz (объявлено 18 in / 14 out @ 48000 "
                                  "Hz) — частоту и геометрию применит PerformDeviceConfigChange"),
            1u);
  EXPECT_EQ(count_lines_with(log, "StageboxDevice: apply_sample_rate 96000 Hz (in_ch=8)"), 1u);
}

}  // namespace
