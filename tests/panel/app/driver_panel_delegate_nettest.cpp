/*
 * Takes the panel's delegate through launch and quit and checks what appears and what goes away:
 * the native message handler, the local HTTP server, the flash and module tables, and the
 * discovery listener. The server, the tables and the discovery state are reached through free
 * functions and not through the delegate, so one launch has to be ended before the next. Launching
 * opens real sockets, so each test first requires the test network namespace.
 */
#include "panel/app/box_registry.h"
#include "panel/app/driver_panel_delegate.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <memory>
#include <set>
#include <string>

#include "panel/flash/flash_platform.h"
#include "panel/modules/module_platform.h"
#include "tests/panel/app/panel_http_client.h"
#include "tests/support/temp_dir.h"
#include "tests/support/wait_for.h"

namespace kel::driver {
namespace {

namespace fs = std::filesystem;

PanelFolders folders_in(const test::TempDir& dir) {
  PanelFolders folders;
  // Only this folder is created; home and temp_dir are just paths. It has no ui folder yet, which
  // is the state the first launch below needs.
  folders.executable_dir = dir.path() + "/app/bin";
  folders.home = dir.path() + "/home";
  folders.temp_dir = dir.path() + "/tmp";
  fs::create_directories(folders.executable_dir);
  return folders;
}

// Records which message handlers the page has.
class HandlerNames : public platform::IScriptChannel {
 public:
  // A set does not show a name registered twice, only which names are present.
  void add_handler(const std::string& name, Handler) override { names.insert(name); }
  void remove_handler(const std::string& name) override { names.erase(name); }
  void evaluate(const std::string&) override {}
  std::set<std::string> names;
};

TEST(DriverPanelDelegate, NativeHandlerIsRegisteredAtLaunchAndRemovedAtQuit) {
  ASSERT_TRUE(test::in_test_namespace());
  test::TempDir dir;
  auto channel = std::make_shared<HandlerNames>();
  platform::PanelWindow window(nullptr, channel);
  DriverPanelDelegate delegate(window, folders_in(dir));
  delegate.application_did_finish_launching();
  EXPECT_EQ(channel->names, std::set<std::string>{"native"});
  delegate.application_will_terminate();
  EXPECT_TRUE(channel->names.empty());
}

TEST(DriverPanelDelegate, WithoutAPageFolderNoTableIsHandedOverThenWithOneTheServerServesThePage) {
  ASSERT_TRUE(test::in_test_namespace());
  test::TempDir dir;
  const PanelFolders folders = folders_in(dir);
  // Both windows print into this one file, so its content at the end gives the order of the
  // addresses opened.
  std::FILE* out = std::tmpfile();
  {
    // No page folder: the development server is tried, nothing answers there, the error page shows.
    platform::PanelWindow window(out);
    DriverPanelDelegate delegate(window, folders);
    delegate.application_did_finish_launching();
    EXPECT_EQ(window.title(), "KelvaneAudio — Driver Control Panel");
    EXPECT_EQ(window.html(), panel_error_page_html());
    // Without a page folder no server starts, and neither table is installed.
    EXPECT_EQ(panel_server(), nullptr);
    EXPECT_FALSE(flash::installed_platform().has_value());
    EXPECT_FALSE(modules::installed_platform().has_value());
    delegate.application_will_terminate();
    EXPECT_TRUE(window.script_handler_removed());
  }

  // A ui folder with driver_panel.html beside the executable is what turns the second launch into
  // one that serves the page itself.
  fs::create_directories(folders.executable_dir + "/ui");
  ASSERT_TRUE(test::write_file(folders.executable_dir + "/ui/driver_panel.html", "<panel>"));
  platform::PanelWindow window(out);
  DriverPanelDelegate delegate(window, folders);
  delegate.application_did_finish_launching();
  ASSERT_NE(panel_server(), nullptr);
  // Kept for later: after termination panel_server() is null, but the port is still needed for the
  // connection check and the printed address.
  const uint16_t port = panel_server()->port();
  EXPECT_EQ(window.url(), "http://localhost:" + std::to_string(port) + "/");
  EXPECT_TRUE(window.page_loaded());
  EXPECT_TRUE(window.html().empty());
  const test::ParsedReply page = test::http_exchange(port, "GET / HTTP/1.1\r\n\r\n");
  EXPECT_EQ(page.body, "<panel>");
  EXPECT_EQ(page.header("Content-Type"), "text/html; charset=utf-8");

  const auto flash_table = flash::installed_platform();
  ASSERT_TRUE(flash_table.has_value());
  EXPECT_EQ(flash_table->ssh_path, "/usr/bin/ssh");
  EXPECT_EQ(flash_table->temp_dir, folders.temp_dir);
  // These hooks are only checked for being set; calling them would open a dialog or touch disks.
  EXPECT_TRUE(flash_table->pick_image && flash_table->list_disks && flash_table->write_image && flash_table->eject &&
              flash_table->update_key_path);
  EXPECT_EQ(flash_table->update_key_path(), "");  // no packaged key in this bundle
  const auto module_table = modules::installed_platform();
  ASSERT_TRUE(module_table.has_value());
  EXPECT_EQ(module_table->mixer_root, folders.home + "/.kelvane-audio/modules");
  EXPECT_EQ(module_table->temp_dir, folders.temp_dir);
  // The discovery listener runs from launch, and both tables ask it which boxes are known.
  EXPECT_TRUE(panel_discovery_state().listening());
  ASSERT_TRUE(flash_table->box_ip_known && module_table->box_ip_known && module_table->box_ips);
  // Nothing has announced itself in the namespace, so the listener knows no box and both tables
  // must say so.
  EXPECT_FALSE(flash_table->box_ip_known("10.77.0.9"));
  EXPECT_TRUE(module_table->box_ips().empty());

  delegate.application_will_terminate();
  EXPECT_EQ(panel_server(), nullptr);
  EXPECT_FALSE(panel_discovery_state().listening());
  // Looks from the outside as well: a null pointer alone would not prove that the port was closed.
  EXPECT_FALSE(test::PanelHttpClient(port).connected());

  std::rewind(out);
  char printed[256] = {};
  const size_t n = std::fread(printed, 1, sizeof(printed) - 1, out);
  std::fclose(out);
  // Each window printed the address it opened: first the development server's, tried for want of a
  // page folder, then the panel's own. One byte of the buffer is left for the terminating zero.
  EXPECT_EQ(std::string(printed, n), "http://localhost:6000\nhttp://localhost:" + std::to_string(port) + "/\n");
}

}  // namespace
}  // namespace kel::driver
