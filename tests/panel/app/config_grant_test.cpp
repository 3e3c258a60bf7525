/*
 * Exercises the path from a panel request for write access to the configuration file to its JSON
 * answer, and the separate program that changes the file's owner. The first two tests call
 * panel_grant_config directly and supply the prompt through GrantAccess. The port a request must
 * match is set apart from that, with set_panel_grant_port, so both set it before sending. The last
 * two run the built kel-grant-config on a temporary root and inspect owner, mode and content; they
 * need root and are skipped without it.
 */
#include "panel/app/config_grant_route.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <string>

#include "platform/config_grant.h"
#include "platform/process.h"
#include "tests/support/temp_dir.h"

namespace kel::driver {
namespace {

using namespace std::chrono_literals;

// Host and Origin both name port 6001, so these bytes are accepted only while the grant port is
// 6001.
const char kOwnPost[] = "POST /api/panel/grant_config HTTP/1.1\r\nHost: localhost:6001\r\nOrigin: http://localhost:6001\r\n\r\n";

// A stand-in for pkexec: a script that prints text and exits with status.
platform::AdminPromptResult fake_prompt(const test::TempDir& dir, const std::string& text, int status) {
  const std::string path = dir.file("pkexec");
  // The text sits inside single quotes in the script, so it must not contain one itself; printf
  // '%s' keeps percent signs and backslashes as they are.
  test::write_file(path, "#!/bin/sh\nprintf '%s' '" + text + "'\nexit " + std::to_string(status) + "\n");
  ::chmod(path.c_str(), 0755);
  return platform::run_admin_prompt(path, "/nonexistent/kel-grant-config", 20s);
}

TEST(ConfigGrant, RefusesWithoutAPromptWhenNotAnOwnPost) {
  int prompts = 0;
  GrantAccess access;
  // Counts its calls, so the zero at the end proves that each refusal was decided before anybody
  // was asked.
  access.prompt = [&] {
    ++prompts;
    return platform::AdminPromptResult{true, false, true, ""};
  };
  set_panel_grant_port(6001);
  EXPECT_EQ(panel_grant_config("GET /api/panel/grant_config HTTP/1.1\r\nHost: localhost:6001\r\n\r\n", access),
            "{\"ok\":false,\"error\":\"bad_request\"}");
  EXPECT_EQ(panel_grant_config("POS", access), "{\"ok\":false,\"error\":\"bad_request\"}");
  EXPECT_EQ(panel_grant_config("POST /api/panel/grant_config HTTP/1.1\r\nHost: localhost:6001\r\n"
                               "Origin: http://evil.example\r\n\r\n",
                               access),
            "{\"ok\":false,\"error\":\"forbidden\"}");
  // The request is unchanged; moving the port to 6123 alone makes its Host and Origin foreign.
  set_panel_grant_port(6123);
  EXPECT_EQ(panel_grant_config(kOwnPost, access), "{\"ok\":false,\"error\":\"forbidden\"}");
  set_panel_grant_port(6001);
  EXPECT_EQ(prompts, 0);
}

TEST(ConfigGrant, PromptOutcomes) {
  test::TempDir dir;
  const std::string file = dir.file("driver_config.json");
  GrantAccess access;
  access.config_path = file;
  set_panel_grant_port(6001);

  // pkexec exits with 126 when the dialog is dismissed, which is answered as a cancellation
  // without any detail.
  access.prompt = [&] { return fake_prompt(dir, "Error executing command as another user: Request dismissed", 126); };
  EXPECT_EQ(panel_grant_config(kOwnPost, access), "{\"ok\":false,\"error\":\"grant_cancelled\"}");

  // The detail loses the final newline and has its quotes escaped for JSON.
  access.prompt = [&] { return fake_prompt(dir, "kel-grant-config: \"x\" failed\n", 1); };
  EXPECT_EQ(panel_grant_config(kOwnPost, access),
            "{\"ok\":false,\"error\":\"grant_failed\",\"detail\":\"kel-grant-config: \\\"x\\\" failed\"}");

  // Exit status 0 is not enough: the file does not exist yet, so the answer is a failure naming
  // its path.
  access.prompt = [&] { return fake_prompt(dir, "", 0); };
  EXPECT_EQ(panel_grant_config(kOwnPost, access),
            "{\"ok\":false,\"error\":\"grant_failed\",\"detail\":\"" + file + "\"}");  // still not writable
  // The same prompt now leads to success, because the file can be written when it is looked at
  // after the prompt.
  ASSERT_TRUE(test::write_file(file, "{}"));
  EXPECT_EQ(panel_grant_config(kOwnPost, access), "{\"ok\":true}");

  access.prompt = [] { return platform::run_admin_prompt("/nonexistent/pkexec", "/x", 20s); };
  EXPECT_NE(panel_grant_config(kOwnPost, access).find("\"error\":\"grant_failed\",\"detail\":\"cannot start"), std::string::npos);
}

struct stat stat_of(const std::string& path) {
  // Starts zeroed, so a path that lstat cannot read reports mode 0 and owner 0. lstat describes a
  // link itself, not its target.
  struct stat st{};
  ::lstat(path.c_str(), &st);
  return st;
}

TEST(ConfigGrantProgram, GivesTheFileToTheAskingUserAndKeepsItsContent) {
  if (::geteuid() != 0) GTEST_SKIP() << "the helper changes owners: root only";
  test::TempDir root;
  const std::string program = std::string(KEL_BUILD_DIR) + "/panel/kel-grant-config";
  platform::ProcessOptions options;
  // PKEXEC_UID is how pkexec tells a program who asked; the test plays that part.
  options.env = {"KEL_SYSTEM_ROOT=" + root.path(), "PKEXEC_UID=4321"};
  platform::ProcessResult run = platform::run_process({program}, 20s, options);
  ASSERT_TRUE(run.succeeded()) << run.error << run.output;
  const std::string dir = root.path() + "/etc/KelvaneAudio";
  const std::string file = dir + "/driver_config.json";
  // The folder stays with root while the file goes to the user, who can thus edit the file but not
  // replace it. The mask drops the file type bits.
  EXPECT_EQ(stat_of(dir).st_mode & 07777, 0755u);
  EXPECT_EQ(stat_of(dir).st_uid, 0u);
  EXPECT_EQ(stat_of(file).st_uid, 4321u);
  EXPECT_EQ(stat_of(file).st_mode & 07777, 0644u);
  EXPECT_EQ(test::read_file(file), "");

  ASSERT_TRUE(test::write_file(file, "{\"mtu\":1500}"));
  ::chmod(file.c_str(), 0600);
  // A second user asks for the existing file, now at mode 0600: the owner moves on and the mode
  // returns to 0644.
  options.env = {"KEL_SYSTEM_ROOT=" + root.path(), "PKEXEC_UID=1234"};
  ASSERT_TRUE(platform::run_process({program}, 20s, options).succeeded());
  EXPECT_EQ(stat_of(file).st_uid, 1234u);
  EXPECT_EQ(stat_of(file).st_mode & 07777, 0644u);
  EXPECT_EQ(test::read_file(file), "{\"mtu\":1500}");
}

TEST(ConfigGrantProgram, RefusesALinkAndAUidFromAnywhereButPkexec) {
  if (::geteuid() != 0) GTEST_SKIP() << "the helper changes owners: root only";
  test::TempDir root, elsewhere;
  const std::string program = std::string(KEL_BUILD_DIR) + "/panel/kel-grant-config";
  const std::string dir = root.path() + "/etc/KelvaneAudio";
  std::string error;
  // Lets the real code build the folder, so that only the file swapped for a link below differs
  // from a normal installation.
  ASSERT_TRUE(platform::grant_config_file(dir, 0, &error)) << error;
  ASSERT_EQ(::unlink((dir + "/driver_config.json").c_str()), 0);
  const std::string target = elsewhere.file("shadow");
  ASSERT_TRUE(test::write_file(target, "secret"));
  ASSERT_EQ(::symlink(target.c_str(), (dir + "/driver_config.json").c_str()), 0);
  platform::ProcessOptions options;
  options.env = {"KEL_SYSTEM_ROOT=" + root.path(), "PKEXEC_UID=4321"};
  const platform::ProcessResult run = platform::run_process({program}, 20s, options);
  EXPECT_EQ(run.exit_status, 1) << run.output;
  // The test runs as root, so the target began with owner 0; 4321 here would mean the link was
  // followed.
  EXPECT_EQ(stat_of(target).st_uid, 0u);
  EXPECT_EQ(test::read_file(target), "secret");

  options.env = {"KEL_SYSTEM_ROOT=" + root.path()};
  // Keeps a PKEXEC_UID from the test's own environment out of the run. Status 2 stands for a bad
  // call, while the refused link above gave 1.
  options.clear_env = true;
  EXPECT_EQ(platform::run_process({program}, 20s, options).exit_status, 2);
  options.env.push_back("PKEXEC_UID=12x");
  EXPECT_EQ(platform::run_process({program}, 20s, options).exit_status, 2);
  // This uid is well formed, so the extra argument alone causes the refusal.
  options.env.back() = "PKEXEC_UID=5";
  EXPECT_EQ(platform::run_process({program, "4321"}, 20s, options).exit_status, 2);
}

}  // namespace
}  // namespace kel::driver
