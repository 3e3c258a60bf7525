/*
 * Writes each line with a newline and flushes at once, so it is not held back when the stream is a
 * pipe.
 */
#include "driver/bridge/stdio_ptp_console.h"

#include <cstdio>

namespace kel {
namespace {

void write_line(std::FILE* stream, std::string_view line) {
  // A string_view need not end in NUL, so the length is passed.
  std::fwrite(line.data(), 1, line.size(), stream);
  std::fputc('\n', stream);
  std::fflush(stream);
}

}  // namespace

void StdioPtpConsole::out(std::string_view line) { write_line(stdout, line); }

void StdioPtpConsole::err(std::string_view line) { write_line(stderr, line); }

}  // namespace kel
