/*
 * Hands a command to the platform's process runner and builds the error text when it fails. The
 * run functions return only a status; a caller that sees a failure passes the same output path to
 * the failure helper, which reads the end of that file, shortens it and joins it to the status.
 */
#include "panel/flash/process_runner.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "common/text/utf8_repair.h"
#include "platform/process.h"

namespace kel::driver::flash {
namespace {

constexpr size_t kTailBytes = 600;

}  // namespace

int run_process(const std::vector<std::string>& argv, const std::string& stdin_path, const std::string& output_path) {
  return run_process_within(argv, stdin_path, output_path, kProcessRunnerTimeLimit);
}

int run_process_within(const std::vector<std::string>& argv, const std::string& stdin_path,
                       const std::string& output_path, std::chrono::milliseconds time_limit) {
  return platform::run_process_with_files(argv, stdin_path, output_path, time_limit);
}

std::string box_output_tail(std::string_view output) { return kel::driver::output_tail(output, kTailBytes); }

std::string read_output_tail(const std::string& path) {
  // O_NOFOLLOW makes the open fail when the path is itself a link, and O_NONBLOCK keeps it from
  // waiting for a writer when the path is a named pipe.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  if (fd < 0) return {};
  // Only the end matters: read the last window, wide enough for the trailing line breaks too.
  std::string text;
  const off_t size = ::lseek(fd, 0, SEEK_END);
  constexpr off_t kWindow = 1 << 20;
  // A 3 MiB file is read from offset 2 MiB; one of 1 MiB or less is read from its start.
  off_t at = size > kWindow ? size - kWindow : 0;
  if (size < 0 || ::lseek(fd, at, SEEK_SET) != at) {
    ::close(fd);
    return {};
  }
  char buf[8192];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    // A read error ends the loop just as the end of the file does, so whatever was read before it
    // still reaches the error text.
    if (n <= 0) break;
    text.append(buf, size_t(n));
  }
  ::close(fd);
  return box_output_tail(text);
}

std::string box_command_failure_text(const std::string& what, int status, const std::string& tail) {
  return what + " (код " + std::to_string(status) + ")" + (tail.empty() ? "" : ": " + tail);
}

std::string box_command_failure(const std::string& what, int status, const std::string& output_path) {
  return box_command_failure_text(what, status, read_output_tail(output_path));
}

}  // namespace kel::driver::flash
