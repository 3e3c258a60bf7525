#pragma once
// The tool's edge: its exit statuses, and the one way a command ends with a message.
#include <ostream>
#include <string_view>

namespace kel::cli {

// The command did what was asked.
inline constexpr int kExitOk = 0;
// The command ran and failed: its message says why.
inline constexpr int kExitFailed = 1;
// The command line names no command, or an option the command does not know.
inline constexpr int kUsageErrorExit = 2;

// Writes the message to the stream, flushes it, and returns the status.
int end_command(std::ostream& stream, std::string_view message, int status = kExitFailed);

}  // namespace kel::cli
