#pragma once
// The front of an emulator's main: its options (the reason and the usage on standard error and exit
// status 2 when they are bad, the usage on standard output and 0 after --help), SIGINT and SIGTERM
// asking the run to end, SIGPIPE ignored; then the emulator runs until it ends or is asked to.
#include <atomic>
#include <cstdio>
#include <string>

namespace kel::emu {

// Set by SIGINT and SIGTERM once install_stop_signals has run.
std::atomic<bool>& stop_requested();
void install_stop_signals();

template <class Options>
struct EmulatorCommand {
  const char* name;  // for the messages, e.g. "kel-box-emu"
  bool (*parse)(int argc, const char* const* argv, Options* out, bool* help, std::string* error);
  std::string (*usage)();
};

// run(options, stop flag) -> exit status.
template <class Options, class Run>
int emulator_main(int argc, char** argv, const EmulatorCommand<Options>& command, Run run) {
  Options options;
  bool help = false;
  std::string error;
  if (!command.parse(argc - 1, argv + 1, &options, &help, &error)) {
    std::fprintf(stderr, "%s: %s\n%s", command.name, error.c_str(), command.usage().c_str());
    return 2;
  }
  if (help) {
    std::fputs(command.usage().c_str(), stdout);
    return 0;
  }
  install_stop_signals();
  return run(options, stop_requested());
}

}  // namespace kel::emu
