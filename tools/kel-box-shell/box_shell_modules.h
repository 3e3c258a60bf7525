#pragma once
// The module commands of kel-box-shell: a box's own module store (node box) answering module-list,
// module-install (a package on standard input), module-config-get and -set and the module actions
// with one JSON line each; faults make the box lack module support or answer in odd forms.
#include <istream>
#include <ostream>
#include <string>

namespace kel::tools {

struct BoxShellModuleOptions {
  std::string platform = "linux-arm64";  // --platform TAG: the box's platform tag
  std::string sdk = "1.2.0";             // --sdk VERSION: the module SDK the box implements
  std::string signers_path;              // --signers FILE: allowed signers of packages; none verify without it
  bool no_modules = false;               // --no-modules: software without module commands
  bool multiline = false;                // --multiline: the answer spread over several lines
  bool wrong_types = false;              // --wrong-types: module-list members of the wrong JSON type
  bool bad_utf8 = false;                 // --bad-utf8: texts of module-list with bytes that are not UTF-8
  bool flood = false;                    // --flood: 10 MiB of output before the answer
};

// Takes the module option at argv[i] (i moves past its value); handled tells whether it was one.
// False with error for a missing value.
bool parse_box_shell_module_option(int argc, const char* const* argv, int& i, BoxShellModuleOptions& options,
                                   bool& handled, std::string& error);

// True for the command words module-list, module-install, module-config-get, ... .
bool is_module_command(const std::string& word);

// Runs one module command on the store under state_dir/modules; the exit status.
int run_module_command(const std::string& state_dir, bool noise, const BoxShellModuleOptions& options,
                       const std::string& command, std::istream& in, std::ostream& out, std::ostream& err);

}  // namespace kel::tools
