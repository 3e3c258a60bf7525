/*
 * Reads the arguments, inspects the bundle and prints one of the two reports, with the exit code
 * taken from whether the archive opened.
 */
#include "cli/inspect/inspect_command.h"

#include <string>

#include "cli/commands/command_exit.h"
#include "cli/inspect/inspect_bundle.h"
#include "cli/inspect/inspection_report.h"

namespace kel::cli {

int run_inspect_command(int argc, const char* const* argv, std::ostream& out, std::ostream& err) {
  bool json = false;
  std::string path;
  // Starts past the program name and the command word. The first non-empty argument other than
  // --json is the path; later ones are ignored.
  for (int i = 2; i < argc && argv[i] != nullptr; ++i) {
    const std::string arg = argv[i];
    if (arg == "--json") {
      json = true;
    } else if (path.empty() && !arg.empty()) {
      path = arg;
    }
  }
  if (path.empty()) return end_command(err, "Usage: kel-driver-cli inspect [--json] <bundle.zip>\n");
  const BundleInspection record = inspect_bundle(path);
  return end_command(out, json ? inspection_to_json(record) : inspection_to_text(record),
                     record.archive_opened ? kExitOk : kExitFailed);
}

}  // namespace kel::cli
