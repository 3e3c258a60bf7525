/*
 * Runs the box shell inside the test process, with string streams for its input, output and
 * errors, and checks the exit status, the text and the files it leaves behind. The fixture lays
 * out a state folder in which files/ is the tree the commands work on and commands.log records
 * what was asked. Fault settings go into copies of the options, so the plain ones stay usable for
 * later runs in the same test.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <sstream>
#include <string>
#include <vector>

#include "crypto/sha256.h"
#include "tests/support/temp_dir.h"
#include "tests/support/tool_run.h"
#include "tools/kel-box-shell/box_shell.h"

namespace kel::tools {
namespace {

std::string digest(const std::string& s) {
  return driver::flash::sha256_hex(std::vector<uint8_t>(s.begin(), s.end()));
}

struct ShellRun {
  int status;
  std::string out, err;
};

ShellRun run(const BoxShellOptions& options, const std::string& command, const std::string& input = "") {
  std::istringstream in(input);
  std::ostringstream out, err;
  const int status = run_box_shell(options, command, in, out, err);
  return {status, out.str(), err.str()};
}

class BoxShell : public ::testing::Test {
 protected:
  void SetUp() override {
    options_.state_dir = dir_.path();
    ::mkdir(dir_.file("files").c_str(), 0700);
    ::mkdir(dir_.file("files/boot").c_str(), 0700);
    // The mkdir results are not looked at, but a missing folder makes these writes fail and ends
    // the setup.
    ASSERT_TRUE(test::write_file(dir_.file("files/boot/vmlinuz"), "kernel"));
    ASSERT_TRUE(test::write_file(dir_.file("files/version.json"), "{}"));
    // Lies beside files/ and not in it, so the manifest test's "../secret" names a file that does
    // exist and has to be skipped for its place.
    ASSERT_TRUE(test::write_file(dir_.file("secret"), "outside"));
  }
  test::TempDir dir_;
  BoxShellOptions options_;
};

TEST_F(BoxShell, ManifestHashesTheHeldPathsInInputOrderAndSkipsOthers) {
  // The skipped paths are one that is missing, one that climbs out and one that is absolute; none
  // of them changes the status of 0. The last line ends in \r\n, and its path still has to match.
  const ShellRun r = run(options_, "manifest", "version.json\nmissing\n../secret\n/etc/passwd\nboot/vmlinuz\r\n");
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, digest("{}") + "  version.json\n" + digest("kernel") + "  boot/vmlinuz\n");
  EXPECT_EQ(test::read_file(dir_.file("commands.log")), "manifest\n");
}

TEST_F(BoxShell, RebootIsRecordedAndFaultsChangeTheAnswer) {
  EXPECT_EQ(run(options_, "reboot").status, 0);
  // "discard" swallows its whole input, larger than any one read, and touches no file.
  EXPECT_EQ(run(options_, "discard", std::string(200'000, 'x')).status, 0);
  EXPECT_EQ(test::read_file(dir_.file("files/version.json")), "{}");
  EXPECT_EQ(test::read_file(dir_.file("commands.log")), "reboot\nreboot requested\ndiscard\n");

  BoxShellOptions refusing = options_;
  refusing.refuse = {"reboot"};
  const ShellRun refused = run(refusing, "reboot");
  EXPECT_EQ(refused.status, 1);
  EXPECT_EQ(refused.err, "kel-box-shell: reboot refused by this box\n");

  BoxShellOptions failing = options_;
  failing.exit_status = 255;
  EXPECT_EQ(run(failing, "manifest", "version.json\n").status, 255);

  BoxShellOptions hanging = options_;
  hanging.hang = {"manifest"};
  // Without this the run would wait out the hang; at zero it ends at once with status 1.
  hanging.hang_time = std::chrono::seconds(0);
  EXPECT_EQ(run(hanging, "manifest").status, 1);

  BoxShellOptions noisy = options_;
  noisy.noise = true;
  const ShellRun noise = run(noisy, "manifest", "version.json\n");
  EXPECT_NE(noise.out.find(digest("{}") + "  version.json\n"), std::string::npos);
  // The plain answer is 64 digits, two spaces, the 12 characters of the name and a newline, 79 in
  // all. More than 80 therefore proves that noise was added around it.
  EXPECT_GT(noise.out.size(), digest("{}").size() + 16);

  EXPECT_EQ(run(options_, "format-disk").status, 127);
}

TEST_F(BoxShell, InstallTakesACheckedPayloadWholeOrNotAtAll) {
  // A payload as GNU tar writes it: the digest list first, then the folder and the file.
  const std::string src = dir_.file("src");
  ::mkdir(src.c_str(), 0700);
  ::mkdir((src + "/boot").c_str(), 0700);
  ASSERT_TRUE(test::write_file(src + "/boot/vmlinuz", "new kernel"));
  // Each call rewrites the digest list and the archive, while the file inside stays "new kernel",
  // so the argument alone decides whether the two agree.
  auto payload = [&](const std::string& listed_digest) {
    EXPECT_TRUE(test::write_file(src + "/.kel-payload.sha256", listed_digest + "  boot/vmlinuz\n"));
    const std::string tar = dir_.file("payload.tar");
    // Without --no-recursion, naming the folder "boot" would also pack the kernel, which is then
    // named again. The order of the names is the order in the archive.
    EXPECT_EQ(test::run_tool({"tar", "--format=ustar", "--no-recursion", "-cf", tar, "-C", src, ".kel-payload.sha256", "boot",
                              "boot/vmlinuz"}),
              0);
    return test::read_file(tar);
  };
  const ShellRun wrong = run(options_, "install", payload(digest("old kernel")));
  EXPECT_EQ(wrong.status, 1);
  EXPECT_EQ(wrong.err, "kel-box-shell: payload refused: digest mismatch boot/vmlinuz\n");
  EXPECT_EQ(test::read_file(dir_.file("files/boot/vmlinuz")), "kernel");
  const ShellRun good = run(options_, "install", payload(digest("new kernel")));
  EXPECT_EQ(good.status, 0) << good.err;
  EXPECT_EQ(test::read_file(dir_.file("files/boot/vmlinuz")), "new kernel");
  // Tar works in blocks of 512 bytes. A cut at 1000 leaves the header and the 79 bytes of the
  // digest list, but ends within that block, before the folder and the kernel.
  const ShellRun cut = run(options_, "install", payload(digest("new kernel")).substr(0, 1000));
  EXPECT_EQ(cut.status, 1);
  EXPECT_EQ(run(options_, "install", "").status, 1);
}

TEST(BoxShellOptions, CommandLine) {
  BoxShellOptions o;
  std::string error;
  const char* good[] = {"kel-box-shell", "--state", "/s", "--refuse", "reboot", "--hang", "manifest", "--exit", "3",
                        "--noise"};
  ASSERT_TRUE(parse_box_shell_options(10, good, o, error)) << error;
  EXPECT_EQ(o.state_dir, "/s");
  EXPECT_EQ(o.refuse.count("reboot"), 1u);
  EXPECT_EQ(o.hang.count("manifest"), 1u);
  EXPECT_EQ(o.exit_status, 3);
  EXPECT_TRUE(o.noise);
  const char* no_state[] = {"kel-box-shell", "--noise"};
  // The options are reset within the call, so nothing from the parse before, such as a state
  // folder, can carry over and make this one pass.
  EXPECT_FALSE(parse_box_shell_options(2, no_state, o = {}, error));
  const char* bad_exit[] = {"kel-box-shell", "--state", "/s", "--exit", "300"};
  // An exit status has to fit in 0 to 255, so 300 is turned down.
  EXPECT_FALSE(parse_box_shell_options(5, bad_exit, o = {}, error));
  const char* missing[] = {"kel-box-shell", "--state"};
  EXPECT_FALSE(parse_box_shell_options(2, missing, o = {}, error));
}

}  // namespace
}  // namespace kel::tools
