#pragma once
// The box's command side for the ssh rig: sshd runs it as its forced command, with the command the
// client asked for in SSH_ORIGINAL_COMMAND. It keeps the box's installed release files in a state
// folder (files/<release path>), logs every command it is given (commands.log) and answers
// "manifest", "install" (a ustar payload on standard input, checked against its .kel-payload.sha256)
// "reboot" and "discard" (reads standard input to its end, for timing bare transfers); faults make it refuse, hang, exit with a chosen status, add noise or drop the
// connection part-way through a payload.
#include <chrono>
#include <istream>
#include <optional>
#include <ostream>
#include <set>
#include <string>

#include "tools/kel-box-shell/box_shell_modules.h"

namespace kel::tools {

struct BoxShellOptions {
  std::string state_dir;                 // --state DIR
  std::set<std::string> refuse;          // --refuse CMD: print a reason, exit 1
  std::set<std::string> hang;            // --hang CMD: answer nothing for hang_time, then exit 1
  std::optional<int> exit_status;        // --exit N: every command exits N without doing anything
  bool noise = false;                    // --noise: lines around the answer that no reader may take
  std::chrono::seconds hang_time{600};   // --hang-seconds N
  long long cut_after = -1;              // --cut-after N: "install" ends abruptly after N input bytes
  BoxShellModuleOptions modules;         // the module store and the module commands' faults
};

// Reads the command line; false with the reason in error.
bool parse_box_shell_options(int argc, const char* const* argv, BoxShellOptions& options, std::string& error);

// Runs one command (the text of SSH_ORIGINAL_COMMAND) with in as its standard input; the exit status.
int run_box_shell(const BoxShellOptions& options, const std::string& command, std::istream& in, std::ostream& out,
                  std::ostream& err);

// The state folder's file of a release path; empty for a path that could leave the folder.
std::string box_shell_file(const std::string& state_dir, const std::string& release_path);

}  // namespace kel::tools
