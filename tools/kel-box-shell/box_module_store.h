#pragma once
// The box's module commands for the ssh rig: a module store of the box node under the state folder
// (modules/), packages checked against the state folder's module_signers, one line of JSON per
// answer.
#include <istream>
#include <ostream>
#include <string>

namespace kel::tools {

inline constexpr char kBoxModuleSdk[] = "1.2.0";
inline constexpr char kBoxModulePlatform[] = "linux-arm64";

// Runs a "module-..." command (module-list, module-install with the package on in,
// module-config-get/-set, module-rollback, -remove, -enable, -disable followed by a module id) and
// prints its answer; the exit status (0 whenever an answer was printed).
int run_box_module_command(const std::string& state_dir, const std::string& command, std::istream& in,
                           std::ostream& out);

}  // namespace kel::tools
