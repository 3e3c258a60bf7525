#include "modules/run_process_posix.h"

#include <errno.h>
#include <fcntl.h>
#include <unistd.h>

#include <fstream>
#include <iterator>

#include "platform/process.h"

namespace kel::modules {

namespace {

bool write_output(const std::string& path, const std::string& bytes) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  size_t done = 0;
  bool ok = true;
  while (ok && done < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    ok = n > 0;
    if (ok) done += size_t(n);
  }
  return ::close(fd) == 0 && ok;
}

}  // namespace

int run_process_posix(const std::vector<std::string>& argv, const std::string& input_path,
                      const std::string& output_path) {
  if (argv.empty()) return -1;
  platform::ProcessOptions options;
  if (!input_path.empty()) {
    std::ifstream in(input_path, std::ios::binary);
    if (!in) return -1;
    options.stdin_text = std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  const platform::ProcessResult result = platform::run_process(argv, kProcessTimeLimit, options);
  if (!write_output(output_path, result.output)) return -1;
  if (!result.started || result.timed_out || result.signal != 0) return -1;
  return result.exit_status;
}

}  // namespace kel::modules
