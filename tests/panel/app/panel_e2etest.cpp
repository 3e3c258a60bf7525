// The panel as its users start it: it prints the address it serves, another port when 6001 is
// taken, quits on SIGTERM and frees its port; headless Chromium loads its page and reads /api/status.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "tests/panel/app/panel_http_client.h"
#include "tests/support/child_process.h"
#include "tests/support/temp_dir.h"
#include "tests/support/wait_for.h"
#include "tests/support/panel_address.h"

namespace kel::test {
namespace {

namespace fs = std::filesystem;
using std::chrono::milliseconds;
using std::chrono::seconds;

// The title is what the browser test looks for to tell whether this page was shown. The script is
// a module because kScript uses await at top level.
constexpr char kPage[] =
    "<!DOCTYPE html><html><head><meta charset=\"utf-8\"><title>Kelvane panel test</title>"
    "<script type=\"module\" src=\"app.js\"></script></head><body></body></html>";
// Leaves the HTTP status and the reply body as a JSON string in a data attribute of the body
// element, where they can be read from outside the script.
constexpr char kScript[] =
    "const reply = await fetch('/api/status');\n"
    "document.body.dataset.status = JSON.stringify({http: reply.status, body: await reply.json()});\n";

// The panel copied into a folder of its own with a ui folder beside it, as it is installed.
class InstalledPanel {
 public:
  InstalledPanel() {
    fs::create_directories(dir_.path() + "/ui");
    // copy_file carries over the file's permissions, so the copy can be run. dir_ is already built
    // when the constructor body calls exe().
    fs::copy_file(KEL_PANEL_PATH, exe());
    write_file(dir_.path() + "/ui/index.html", kPage);
    write_file(dir_.path() + "/ui/app.js", kScript);
  }
  std::string exe() const { return dir_.path() + "/KelvaneDriverPanel"; }
  std::string file(const std::string& name) const { return dir_.file(name); }

 private:
  TempDir dir_;
};

TEST(PanelEndToEnd, PrintsItsAddressTakesAnotherPortWhenTakenAndFreesItOnSigterm) {
  ASSERT_TRUE(in_test_namespace());
  // Declared before the child processes, so it is destroyed after them and the folder object
  // outlasts the programs started from it.
  InstalledPanel panel;
  ChildProcess first({panel.exe()}, panel.file("first.out"), panel.file("first.err"));
  ASSERT_TRUE(first.started());
  const uint16_t port = printed_panel_port(panel.file("first.out"));
  EXPECT_EQ(port, 6001);
  // Started only after the first panel has printed its port, so 6001 is already taken and the
  // second has to choose another.
  ChildProcess second({panel.exe()}, panel.file("second.out"), panel.file("second.err"));
  const uint16_t other = printed_panel_port(panel.file("second.out"));
  EXPECT_NE(other, 0);
  EXPECT_NE(other, port);

  // The Host header has to name the second panel's own port, since the own-page check compares it
  // with the port actually bound.
  const ParsedReply status =
      http_exchange(other, "GET /api/status HTTP/1.1\r\nHost: localhost:" + std::to_string(other) + "\r\n\r\n");
  EXPECT_EQ(status.status, 200);

  first.terminate();
  EXPECT_EQ(first.wait(seconds(10)), 0) << read_file(panel.file("first.err"));
  // A failed connection after the exit shows that nothing listens on the port any more.
  EXPECT_FALSE(PanelHttpClient(port).connected());
  second.terminate();
  EXPECT_EQ(second.wait(seconds(10)), 0);
  EXPECT_FALSE(PanelHttpClient(other).connected());
}

TEST(PanelEndToEnd, HeadlessChromiumLoadsThePageAndAForeignPageIsRefused) {
  ASSERT_TRUE(in_test_namespace());
  InstalledPanel panel;
  ChildProcess app({panel.exe()}, panel.file("app.out"), panel.file("app.err"));
  const uint16_t port = printed_panel_port(panel.file("app.out"));
  ASSERT_NE(port, 0);
  const std::string url = "http://localhost:" + std::to_string(port) + "/";
  ChildProcess browser({"/usr/bin/python3", std::string(KEL_SOURCE_DIR) + "/tests/panel/app/panel_page_check.py",
                        "--url", url, "--chromedriver", "/usr/bin/chromedriver"},
                       panel.file("browser.out"), panel.file("browser.err"), ChildSetup{{}, {}, true});
  // The output is read only after the check has ended, so the JSON is complete. A failed run stops
  // the test here and shows the script's stderr.
  ASSERT_EQ(browser.wait(seconds(120)), 0) << read_file(panel.file("browser.err"));
  const std::string out = read_file(panel.file("browser.out"));
  const nlohmann::json result = parse_json_or_fail(out, "page check output", read_file(panel.file("browser.err")));
  EXPECT_EQ(result.value("title", ""), "Kelvane panel test");
  // The status field is itself a JSON string, the one kScript stored in the page, so it needs a
  // second parse.
  const nlohmann::json status = parse_json_or_fail(result.value("status", ""), "status seen by the page", out);
  EXPECT_EQ(status.value("http", 0), 200);
  EXPECT_EQ(status["body"].value("ok", false), true);
  // A page of another origin cannot read the API's replies at all (the server refuses it too).
  ASSERT_TRUE(result.contains("foreign"));
  // result is const, and const operator[] in nlohmann::json requires the key to exist, hence the
  // ASSERT before it. The default of 0 differs from -1, so a missing status fails as well.
  EXPECT_EQ(result["foreign"].value("status", 0), -1);
  EXPECT_EQ(result["foreign"].value("body", ""), "TypeError: Failed to fetch");
  // Another origin that frames the page gets nothing of it: the page's script never runs there.
  ASSERT_TRUE(result.contains("framed"));
  EXPECT_NE(result["framed"].value("title", ""), "Kelvane panel test");
  // Null means the data attribute that kScript sets was not found in the frame.
  EXPECT_TRUE(result["framed"]["status"].is_null()) << result["framed"].dump();

  app.terminate();
  EXPECT_EQ(app.wait(seconds(10)), 0);
}

TEST(PanelEndToEnd, WithoutAPageFolderItTriesTheDevelopmentServerThenShowsTheErrorPage) {
  ASSERT_TRUE(in_test_namespace());
  TempDir dir;
  // Deep enough that every page folder candidate lies inside the temporary folder.
  fs::create_directories(dir.path() + "/a/b/bin");
  const std::string exe = dir.file("a/b/bin/KelvaneDriverPanel");
  fs::copy_file(KEL_PANEL_PATH, exe);
  // The variable sends the panel's log to stderr, where this test looks for the navigation
  // messages.
  ChildProcess app({exe}, dir.file("out"), dir.file("err"), ChildSetup{{"KEL_SYSTEM_LOG_STDERR=1"}, {}, false});
  // The panel keeps running after the failure, so the test polls the log instead of waiting for an
  // exit.
  ASSERT_TRUE(wait_for([&] { return read_file(dir.file("err")).find("Navigation failed") != std::string::npos; },
                       seconds(20)))
      << read_file(dir.file("err"));
  // Compares the whole of stdout, so the development address must be the only thing printed.
  EXPECT_EQ(read_file(dir.file("out")), "http://localhost:6000\n");
  EXPECT_NE(read_file(dir.file("err")).find("Trying dev server: http://localhost:6000"), std::string::npos);
  app.terminate();
  EXPECT_EQ(app.wait(seconds(10)), 0);
}

TEST(PanelEndToEnd, HelpPrintsTheUsageAndUnknownOptionsAreRefusedWithoutServing) {
  struct Case {
    std::vector<std::string> args;
    int status;
    const char* out_start;  // the start of what it prints on stdout
    const char* err_start;  // the start of what it prints on stderr
  };
  // A bare word such as "serve" is refused just like an unknown option. Both exit with 2 and name
  // the argument before the usage text, which goes to stderr here but to stdout for help.
  const Case cases[] = {
      {.args = {"--help"}, .status = 0, .out_start = "Usage: KelvaneDriverPanel", .err_start = ""},
      {.args = {"-h"}, .status = 0, .out_start = "Usage: KelvaneDriverPanel", .err_start = ""},
      {.args = {"--verbose"}, .status = 2, .out_start = "",
       .err_start = "KelvaneDriverPanel: unknown option: --verbose\nUsage: KelvaneDriverPanel"},
      {.args = {"serve"}, .status = 2, .out_start = "",
       .err_start = "KelvaneDriverPanel: unknown option: serve\nUsage: KelvaneDriverPanel"},
  };
  for (const Case& c : cases) {
    // Adds the argument to any failure message, since the checks below are the same for every
    // case.
    SCOPED_TRACE(c.args.front());
    TempDir dir;
    std::vector<std::string> argv{KEL_PANEL_PATH};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    ChildProcess panel(argv, dir.file("out"), dir.file("err"));
    EXPECT_EQ(panel.wait(seconds(10)), c.status);
    const std::string out = read_file(dir.file("out"));
    const std::string err = read_file(dir.file("err"));
    // rfind with position 0 matches only at the start, so this is a prefix test. An empty expected
    // start matches any output and therefore does not require silence.
    EXPECT_EQ(out.rfind(c.out_start, 0), 0u) << out;
    EXPECT_EQ(err.rfind(c.err_start, 0), 0u) << err;
    EXPECT_EQ(out.find("http://"), std::string::npos) << "no server was started: " << out;
  }
}

TEST(PanelEndToEnd, CardWriterRefusesADeviceThatIsNoExternalUsbDisk) {
  TempDir dir;
  // The test creates no img.gz, and the expected message speaks only of the device, so the refusal
  // must not depend on reading an image.
  ChildProcess writer({KEL_PANEL_PATH, "--write-image", "img.gz", "--device", "/dev/rdisk4"}, dir.file("out"),
                      dir.file("err"));
  // Status 3 sets this refusal apart from the 2 given for an unknown option.
  EXPECT_EQ(writer.wait(seconds(10)), 3);
  EXPECT_EQ(read_file(dir.file("err")), "отказ: /dev/rdisk4 — не внешняя USB-флешка\n");
}

}  // namespace
}  // namespace kel::test
