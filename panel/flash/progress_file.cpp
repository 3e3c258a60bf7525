#include "panel/flash/progress_file.h"

#include "common/fs/safe_file.h"

namespace kel::driver::flash {

void write_progress_file(const std::string& path, const std::string& line) {
  if (path.empty()) return;
  std::string ignored;
  kel::fs::AtomicWriteOptions options;
  options.mode = 0600;
  kel::fs::write_file_atomically(path, line + "\n", &ignored, options);
}

}  // namespace kel::driver::flash
