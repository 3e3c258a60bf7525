/*
 * Finds journalctl through PATH, runs it and filters the captured output line by line.
 */
#include "platform/unified_log.h"

#include <unistd.h>

#include <cstdlib>
#include <string_view>

#include "platform/process.h"

namespace kel::platform {

std::string find_on_path(const std::string& program) {
  const char* path = std::getenv("PATH");
  // A program containing a slash already names a path, so it is refused and not searched for.
  if (!path || !*path || program.empty() || program.find('/') != std::string::npos) return {};
  const std::string dirs = path;
  size_t start = 0;
  // For "/bin:/usr/bin" (13 characters) the pieces start at 0 and 5; start then becomes 14, past
  // the size, which ends the loop.
  while (start <= dirs.size()) {
    size_t colon = dirs.find(':', start);
    if (colon == std::string::npos) colon = dirs.size();
    const std::string dir = dirs.substr(start, colon - start);
    if (!dir.empty()) {
      const std::string candidate = dir + "/" + program;
      if (::access(candidate.c_str(), X_OK) == 0) return candidate;
    }
    start = colon + 1;
  }
  return {};
}

std::string unified_log_excerpt(const std::string& subsystem, std::chrono::milliseconds time_limit) {
  const std::string journalctl = find_on_path("journalctl");
  if (journalctl.empty()) return {};
  ProcessOptions options;
  // 16u << 20 is 16 MiB, the cap on what is kept of the output.
  options.output_cap = 16u << 20;
  const ProcessResult run =
      run_process({journalctl, "--since=-1h", "--no-pager", "-o", "short-iso"}, time_limit, options);
  const std::string tag = "[" + subsystem + "] ";
  std::string out;
  size_t start = 0;
  while (start < run.output.size()) {
    size_t end = run.output.find('\n', start);
    // The last line may lack its line feed when the output was cut.
    if (end == std::string::npos) end = run.output.size();
    if (std::string_view(run.output).substr(start, end - start).find(tag) != std::string_view::npos) {
      out.append(run.output, start, end - start);
      out += '\n';
    }
    start = end + 1;
  }
  return out;
}

}  // namespace kel::platform
