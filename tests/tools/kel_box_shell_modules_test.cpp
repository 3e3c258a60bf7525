/*
 * Checks the module commands of the box shell: each run gets a command line and an input text, and
 * the answer comes back as JSON on the output stream with an exit status. Most checks use an empty
 * state folder, so no module is installed. The fault switches sit in options_.modules, which is
 * reset between cases so that one fault does not mix with the next.
 */
#include <gtest/gtest.h>

#include <sstream>
#include <string>

#include <nlohmann/json.hpp>

#include "tests/support/temp_dir.h"
#include "tools/kel-box-shell/box_shell.h"

namespace box_shell_modules_test {

using kel::tools::BoxShellOptions;

struct ShellRun {
  int status;
  std::string out, err;
};

class BoxShellModules : public ::testing::Test {
 protected:
  void SetUp() override { options_.state_dir = dir_.path(); }
  // Reads options_ at the time of the call, so a test sets a fault first and then runs the
  // command.
  ShellRun run(const std::string& command, const std::string& input = "") {
    std::istringstream in(input);
    std::ostringstream out, err;
    const int status = kel::tools::run_box_shell(options_, command, in, out, err);
    return {status, out.str(), err.str()};
  }
  kel::test::TempDir dir_;
  BoxShellOptions options_;
};

TEST_F(BoxShellModules, ParsesTheModuleOptionsBesideTheOthers) {
  const char* argv[] = {"kel-box-shell", "--state", "/s", "--platform", "linux-x86_64", "--no-modules", "--sdk", "1.3.0",
                        "--noise", "--signers", "/k", "--multiline", "--wrong-types", "--bad-utf8", "--flood"};
  BoxShellOptions o;
  std::string error;
  ASSERT_TRUE(kel::tools::parse_box_shell_options(int(std::size(argv)), argv, o, error)) << error;
  EXPECT_EQ(o.modules.platform, "linux-x86_64");
  EXPECT_EQ(o.modules.sdk, "1.3.0");
  EXPECT_EQ(o.modules.signers_path, "/k");
  EXPECT_TRUE(o.modules.no_modules && o.modules.multiline && o.modules.wrong_types && o.modules.bad_utf8 &&
              o.modules.flood && o.noise);
  const char* missing[] = {"kel-box-shell", "--state", "/s", "--sdk"};
  // The count of 4 ends the list at --sdk, which leaves it without its value.
  EXPECT_FALSE(kel::tools::parse_box_shell_options(4, missing, o, error));
}

TEST_F(BoxShellModules, AnswersOneJsonLinePerCommand) {
  const ShellRun list = run("module-list");
  EXPECT_EQ(list.status, 0);
  // Compared as text, so the order of the keys, the default platform and SDK and the single
  // newline at the end all matter.
  EXPECT_EQ(list.out, "{\"modules\":[],\"ok\":true,\"platform\":\"linux-arm64\",\"sdk\":\"1.2.0\"}\n");
  const ShellRun bad_id = run("module-config-get ../x");
  EXPECT_EQ(bad_id.status, 1);
  EXPECT_EQ(nlohmann::json::parse(bad_id.out)["ok"], false);
  // The package travels as the input, not in the command. A refusal still answers in JSON, with
  // the reason as a string.
  const ShellRun unsigned_package = run("module-install", "not a package");
  EXPECT_EQ(unsigned_package.status, 1);
  EXPECT_TRUE(nlohmann::json::parse(unsigned_package.out)["error"].is_string());
  EXPECT_EQ(run("module-rollback org.example.eq").status, 1);
}

TEST_F(BoxShellModules, Faults) {
  options_.modules.multiline = true;
  const ShellRun multi = run("module-list");
  EXPECT_EQ(multi.out.substr(0, 2), "{\n");
  options_.modules = {};
  options_.modules.no_modules = true;
  const ShellRun none = run("module-list");
  EXPECT_EQ(none.status, 1);
  EXPECT_NE(none.err.find("без поддержки модулей"), std::string::npos);
  // A box without module support explains itself on the error stream alone, so there is no JSON to
  // parse.
  EXPECT_EQ(none.out, "");
  options_.modules = {};
  options_.modules.flood = true;
  const ShellRun flood = run("module-list");
  EXPECT_GT(flood.out.size(), 10u << 20);
  // The flood, over 10 MiB, comes before the real answer. With no modules listed the answer has a
  // single opening brace, so the last one in the output marks its start.
  EXPECT_EQ(flood.out.substr(flood.out.rfind('{')), "{\"modules\":[],\"ok\":true,\"platform\":\"linux-arm64\",\"sdk\":\"1.2.0\"}\n");
  options_.modules = {};
  options_.modules.wrong_types = true;
  EXPECT_EQ(nlohmann::json::parse(run("module-list").out)["sdk"], 5);
}

}  // namespace box_shell_modules_test
