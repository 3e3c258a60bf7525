#include "modules/run_process_posix.h"

#include <fstream>
#include <iterator>

#include "modules/private_file.h"
#include "platform/process.h"

namespace kel::modules {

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
  if (!write_private_file(output_path, result.output, false)) return -1;
  if (!result.started || result.timed_out || result.signal != 0) return -1;
  return result.exit_status;
}

}  // namespace kel::modules
