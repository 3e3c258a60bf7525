// KelvaneDriverPanel: the control panel (headless here: its window prints the address it serves),
// or, with --write-image, the card writer that exits with the writer's status.
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "panel/app/card_writer_mode.h"
#include "panel/app/driver_panel_delegate.h"
#include "panel/app/resources_folder.h"
#include "platform/panel_window.h"
#include "platform/paths.h"
#include "platform/process_info.h"
#include "platform/termination_signal.h"

namespace {

constexpr char kUsage[] =
    "Usage: KelvaneDriverPanel [--help]\n"
    "       KelvaneDriverPanel --write-image IMAGE --device DEVICE [--progress FILE]\n"
    "Without options: serves the control panel on 127.0.0.1 and prints its address; SIGINT or\n"
    "SIGTERM quits. With --write-image: writes a card image and exits with the writer's status.\n";

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + (argc > 0 ? argc : 0));
  if (kel::driver::is_card_writer_invocation(args)) return kel::driver::run_card_writer_mode(args, stderr);
  for (const std::string& arg : args) {
    if (arg == "--help" || arg == "-h") {
      std::fputs(kUsage, stdout);
      return 0;
    }
  }
  if (!args.empty()) {
    std::fprintf(stderr, "KelvaneDriverPanel: unknown option: %s\n%s", args.front().c_str(), kUsage);
    return 2;
  }

  // The quit request is taken by this thread; every thread started from here on leaves it alone.
  kel::platform::block_termination_signals();

  const char* home = std::getenv("HOME");
  kel::driver::PanelFolders folders;
  folders.executable_dir = kel::platform::executable_dir();
  folders.home = home ? home : "";
  folders.resources_dir = kel::driver::find_resources_folder(folders.executable_dir);
  // The flashing and module code keep their temporary files in the user's private folder only.
  folders.temp_dir = kel::platform::paths::user_temp_dir();

  kel::platform::PanelWindow window(stdout);
  kel::driver::DriverPanelDelegate delegate(window, folders);
  delegate.application_did_finish_launching();
  kel::platform::wait_for_termination_signal();
  delegate.application_will_terminate();
  return 0;
}
