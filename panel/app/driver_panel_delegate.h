#pragma once
// The control panel application: at launch it finds the page folder, hands the flashing and module
// code their hook tables, starts the loopback server and loads the page from it (or, without a page
// folder or when the server cannot start, the development server); at quit it tears down in order.
#include <chrono>
#include <memory>
#include <string>

#include "panel/app/mini_server_win.h"
#include "platform/panel_window.h"

namespace kel::driver {

// Where the application looks for its files.
struct PanelFolders {
  std::string executable_dir;  // the folder of the executable
  std::string resources_dir;   // the bundle's resource folder; empty when there is none
  std::string home;            // the user's home folder
  std::string temp_dir;        // the user's temporary folder
};

class DriverPanelDelegate {
 public:
  static constexpr uint16_t kServerPort = 6001;
  static constexpr char kWindowTitle[] = "KelvaneAudio — Driver Control Panel";
  static constexpr char kDevServerUrl[] = "http://localhost:6000";
  static constexpr std::chrono::milliseconds kDevServerTimeout{2000};
  static constexpr std::chrono::milliseconds kPageLoadTimeout{30000};

  // window must outlive the delegate. request_deadline is the server's per-request deadline.
  DriverPanelDelegate(platform::PanelWindow& window, PanelFolders folders,
                      std::chrono::milliseconds request_deadline = MiniServerWin::kRequestDeadline);
  ~DriverPanelDelegate();
  DriverPanelDelegate(const DriverPanelDelegate&) = delete;
  DriverPanelDelegate& operator=(const DriverPanelDelegate&) = delete;

  // Starts discovery, sets up the window, then load_driver_ui().
  void application_did_finish_launching();
  // Finds the page folder, hands over the hook tables, starts the server and loads the page; falls
  // back to the development server when there is no page folder or the server does not start.
  void load_driver_ui();
  // A page never started loading: logs the error and shows the fixed error page.
  void did_fail_provisional_navigation(const std::string& error);
  // Removes the script handler, stops and deletes the server, stops discovery.
  void application_will_terminate();

 private:
  platform::PanelWindow& window_;
  const PanelFolders folders_;
  const std::chrono::milliseconds request_deadline_;
};

// The server the application started (also when it failed to start); null before launch and after quit.
MiniServerWin* panel_server();
// The fixed page shown when a page cannot be loaded.
const std::string& panel_error_page_html();

}  // namespace kel::driver
