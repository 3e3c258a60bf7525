/*
 * Writes a command's closing message, flushes it and passes the status through.
 */
#include "cli/commands/command_exit.h"

namespace kel::cli {

int end_command(std::ostream& stream, std::string_view message, int status) {
  stream << message;
  stream.flush();
  return status;
}

}  // namespace kel::cli
