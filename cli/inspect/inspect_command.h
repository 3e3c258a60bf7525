#pragma once
// The inspect command: kel-driver-cli inspect [--json] <bundle.zip>.
#include <ostream>

namespace kel::cli {

// Runs `inspect` with the whole argument vector (argv[1] is "inspect"): prints the report of the
// bundle on out; returns 0 when the archive opened, 1 when it did not or no path was given (then
// the usage line goes to err).
int run_inspect_command(int argc, const char* const* argv, std::ostream& out, std::ostream& err);

}  // namespace kel::cli
