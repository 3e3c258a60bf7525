/*
 * Binds the platform's process call to the fixed kProcessTimeLimit, giving a function that fits
 * ProcessRunner, which carries no limit.
 */
#include "modules/run_process_posix.h"

#include "platform/process.h"

namespace kel::modules {

int run_process_posix(const std::vector<std::string>& argv, const std::string& input_path,
                      const std::string& output_path) {
  return platform::run_process_with_files(argv, input_path, output_path, kProcessTimeLimit);
}

}  // namespace kel::modules
