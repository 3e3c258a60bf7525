/*
 * Exercises the commands sent to a box over ssh without any network: a scripted runner replaces
 * the process call, records what it was given and writes a prepared reply into the output file.
 * The fixture's output_ and status_ decide that reply, and calls_ keeps the record for the checks.
 * The ssh path and key come from the flash platform, which is global state, so SetUp installs it
 * and TearDown resets it.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <mutex>
#include <thread>

#include "panel/flash/flash_platform.h"
#include "panel/modules/box_commands.h"
#include "tests/support/temp_dir.h"

namespace box_commands_test {

namespace km = kel::driver::modules;
namespace kf = kel::driver::flash;
using namespace std::chrono_literals;

// What the scripted runner saw of one call.
struct Call {
  std::vector<std::string> argv;
  std::string stdin_path;
  std::string stdin_text;
  std::string output_path;
  // Stays 0 if the output file didn't exist when the runner was called.
  unsigned output_mode = 0;
  std::chrono::milliseconds limit{0};
};

class BoxCommands : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(kel::test::write_file(dir_.file("update_key"), "key"));
    kf::Platform flash;
    flash.ssh_path = "/usr/bin/ssh";
    flash.update_key_path = [key = dir_.file("update_key")] { return key; };
    flash.temp_dir = dir_.file("flash-tmp");
    kf::set_platform(flash);
    platform_.temp_dir = dir_.file("tmp");
    // The untimed runner records a limit of 0, which tells its calls apart from those of
    // run_within.
    platform_.run = [this](const std::vector<std::string>& argv, const std::string& in, const std::string& out) {
      return script(argv, in, out, 0ms);
    };
  }
  void TearDown() override { kf::set_platform(kf::Platform{}); }

  int script(const std::vector<std::string>& argv, const std::string& in, const std::string& out,
             std::chrono::milliseconds limit) {
    // The input's text is copied during the call, because a temporary input file may be gone once
    // the command returns.
    Call c{argv, in, in.empty() ? "" : kel::test::read_file(in), out, 0, limit};
    struct stat st {};
    // Taken before the reply is written, so it shows the mode the caller gave the file.
    if (::stat(out.c_str(), &st) == 0) c.output_mode = st.st_mode & 0777;
    kel::test::write_file(out, output_);
    std::lock_guard<std::mutex> lock(mutex_);
    calls_.push_back(c);
    return status_;
  }

  kel::test::TempDir dir_;
  km::Platform platform_;
  std::string output_ = "{\"ok\":true}\n";
  int status_ = 0;
  std::mutex mutex_;
  std::vector<Call> calls_;
};

TEST_F(BoxCommands, RunsTheCommandOverSshWithAPrivateOutputFileRemovedAfterwards) {
  const km::BoxCommandResult r = km::run_box_command(platform_, "10.77.0.2", "module-config-get org.example.eq", "");
  ASSERT_TRUE(r.ok);
  ASSERT_EQ(calls_.size(), 1u);
  const Call& c = calls_[0];
  EXPECT_EQ(c.argv.front(), "/usr/bin/ssh");
  // The command travels as one last argument, spaces included, right after the login.
  EXPECT_EQ(c.argv[c.argv.size() - 2], "root@10.77.0.2");
  EXPECT_EQ(c.argv.back(), "module-config-get org.example.eq");
  EXPECT_EQ(c.stdin_path, "");
  EXPECT_EQ(std::filesystem::path(c.output_path).parent_path(), dir_.file("tmp"));
  // rfind with position 0 is a prefix test; the rest of the name varies.
  EXPECT_EQ(std::filesystem::path(c.output_path).filename().string().rfind("kel-modules-10.77.0.2-", 0), 0u);
  EXPECT_EQ(c.output_mode, 0600u);
  EXPECT_FALSE(std::filesystem::exists(c.output_path));
}

TEST_F(BoxCommands, SetUpFailuresAndMissingRunner) {
  // No key lookup is set, so the command is refused before the runner is reached and calls_ stays
  // empty.
  kf::Platform no_key;
  no_key.ssh_path = "/usr/bin/ssh";
  kf::set_platform(no_key);
  const km::BoxCommandResult r = km::run_box_command(platform_, "10.77.0.2", "module-list", "");
  EXPECT_EQ(r.state, "unreachable");
  EXPECT_EQ(r.detail, "в установке панели нет ключа обновления коробки — переустановите драйвер");
  EXPECT_TRUE(calls_.empty());
  // Puts the key back; otherwise the next check would stop at the same error.
  SetUp();
  km::Platform none;
  none.temp_dir = dir_.file("tmp");
  const km::BoxCommandResult no_run = km::run_box_command(none, "10.77.0.2", "module-list", "");
  EXPECT_EQ(no_run.state, "unreachable");
  // A platform without a runner is reported like a command that ended with status -1.
  EXPECT_EQ(no_run.detail, "код -1");
}

TEST_F(BoxCommands, TheTimedRunnerGetsTheCommandsLimit) {
  // Both runners are set now. The limits below are not 0, so run_within is preferred over run.
  platform_.run_within = [this](const std::vector<std::string>& argv, const std::string& in, const std::string& out,
                                std::chrono::milliseconds limit) { return script(argv, in, out, limit); };
  km::query_box_modules(platform_, "10.77.0.2");
  // The key file merely serves as input here, which is why the recorded text is "key".
  km::run_box_command(platform_, "10.77.0.2", "module-install", dir_.file("update_key"), km::kBoxModuleInstallLimit);
  ASSERT_EQ(calls_.size(), 2u);
  EXPECT_EQ(calls_[0].argv.back(), "module-list");
  EXPECT_EQ(calls_[0].limit, 60s);
  EXPECT_EQ(calls_[1].limit, 30min);
  EXPECT_EQ(calls_[1].stdin_text, "key");
}

TEST_F(BoxCommands, OnlyTheLastEightMebibytesOfOutputAreRead) {
  // The reply follows 9 MiB of filler, so it lies within the last 8 MiB and is found.
  output_ = std::string(9u << 20, 'f') + "\n{\"ok\":true}\n";
  EXPECT_TRUE(km::run_box_command(platform_, "10.77.0.2", "module-list", "").ok);
  // Now the reply comes first and falls outside the part that is read. The detail then holds 400
  // characters of the filler.
  output_ = "{\"ok\":true}\n" + std::string(9u << 20, 'f') + "\n";
  const km::BoxCommandResult r = km::run_box_command(platform_, "10.77.0.2", "module-list", "");
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.detail, std::string(400, 'f'));
}

TEST_F(BoxCommands, ACommandAndAConfigurationReadToOneBoxKeepTheirOutputsApart) {
  std::atomic<int> inside{0};
  platform_.run = [&](const std::vector<std::string>& argv, const std::string&, const std::string& out) {
    ++inside;
    // Holds the first call until the second has entered, so that both output files are in use at
    // once. The wait ends after 2000 rounds of about 1 ms, so calls made one after the other
    // wouldn't hang the test.
    for (int i = 0; i < 2000 && inside.load() < 2; ++i) std::this_thread::sleep_for(1ms);
    const std::string who = argv.back().substr(0, argv.back().find(' '));
    kel::test::write_file(out, "{\"ok\":true,\"who\":\"" + who + "\"}\n");
    // Gives the other call time to write before this one is read back; with a shared file, both
    // could then show the same name.
    std::this_thread::sleep_for(20ms);
    return 0;
  };
  km::BoxCommandResult job;
  std::thread t([&] { job = km::run_box_command(platform_, "10.77.0.2", "module-disable org.example.eq", ""); });
  const km::BoxCommandResult read = km::run_box_command(platform_, "10.77.0.2", "module-config-get org.example.eq", "");
  // job is filled by the thread, so it may be read only after the join.
  t.join();
  EXPECT_EQ(inside.load(), 2);
  EXPECT_EQ(job.reply["who"], "module-disable");
  EXPECT_EQ(read.reply["who"], "module-config-get");
  EXPECT_TRUE(std::filesystem::is_empty(dir_.file("tmp")));
}

TEST_F(BoxCommands, PeerConfigIsSentCompactAndTheFileRemoved) {
  const nlohmann::json config = {{"b", 1}, {"a", "ж"}, {"_disabled_reason", "version_mismatch"}};
  EXPECT_TRUE(km::push_peer_config(platform_, "10.77.0.2", "org.example.eq", config));
  ASSERT_EQ(calls_.size(), 1u);
  EXPECT_EQ(calls_[0].argv.back(), "module-config-set org.example.eq");
  // Keys come out sorted, as the JSON object keeps them in order and "_" sorts before "a". The
  // text has no spaces and ends with a line feed.
  EXPECT_EQ(calls_[0].stdin_text, "{\"_disabled_reason\":\"version_mismatch\",\"a\":\"ж\",\"b\":1}\n");
  EXPECT_EQ(std::filesystem::path(calls_[0].stdin_path).filename().string().rfind("kel-modpeer-10.77.0.2-org.example.eq-", 0),
            0u);
  EXPECT_FALSE(std::filesystem::exists(calls_[0].stdin_path));
  output_ = "{\"ok\":false,\"error\":\"нет\"}\n";
  EXPECT_FALSE(km::push_peer_config(platform_, "10.77.0.2", "org.example.eq", config));
  // The string "true" is not the boolean, so it counts as a failure.
  output_ = "{\"ok\":\"true\"}\n";
  EXPECT_FALSE(km::push_peer_config(platform_, "10.77.0.2", "org.example.eq", config));
  output_ = "";
  // ssh uses 255 for its own errors, such as a lost connection; here there is no reply either.
  status_ = 255;
  EXPECT_FALSE(km::push_peer_config(platform_, "10.77.0.2", "org.example.eq", config));
}

}  // namespace box_commands_test
