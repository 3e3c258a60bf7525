#include "panel/flash/progress_file.h"

#include "common/fs/safe_file.h"

namespace kel::driver::flash {

bool write_progress_file(const std::string& path, const std::string& line, std::string* error) {
  if (path.empty()) return true;
  kel::fs::AtomicWriteOptions options;
  options.mode = 0600;
  // Rewritten many times a second and worth nothing after a crash: no flush to the disk.
  options.durable = false;
  return kel::fs::write_file_atomically(path, line + "\n", error, options);
}

}  // namespace kel::driver::flash
