// kel-box-shell: a stagebox's command side, run by sshd as its forced command in the ssh test rig.
//   kel-box-shell --state DIR [--refuse CMD] [--hang CMD] [--hang-seconds N] [--exit N] [--noise]
//                 [--cut-after N] [--platform TAG] [--sdk VERSION] [--signers FILE] [--no-modules]
//                 [--multiline] [--wrong-types] [--bad-utf8] [--flood]
// The command comes from SSH_ORIGINAL_COMMAND (or the first argument after "--" when run by hand).
#include <cstdlib>
#include <cstring>
#include <iostream>

#include "tools/kel-box-shell/box_shell.h"

int main(int argc, char** argv) {
  std::ios::sync_with_stdio(false);
  int own_argc = argc;
  std::string command;
  for (int i = 1; i < argc; ++i)
    if (std::strcmp(argv[i], "--") == 0) {
      own_argc = i;
      if (i + 1 < argc) command = argv[i + 1];
      break;
    }
  kel::tools::BoxShellOptions options;
  std::string error;
  if (!kel::tools::parse_box_shell_options(own_argc, argv, options, error)) {
    std::cerr << "kel-box-shell: " << error << "\n";
    return 2;
  }
  if (const char* original = std::getenv("SSH_ORIGINAL_COMMAND")) command = original;
  const int status = kel::tools::run_box_shell(options, command, std::cin, std::cout, std::cerr);
  std::cout.flush();
  return status;
}
