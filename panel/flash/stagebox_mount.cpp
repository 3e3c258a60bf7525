/*
 * Recognises a mounted stagebox card by its size, three files it must have and one it must not,
 * without opening any of them.
 */
#include "panel/flash/stagebox_mount.h"

#include <sys/stat.h>

namespace kel::driver::flash {
namespace {

bool regular_file_at(const std::string& path) {
  struct stat st{};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// lstat looks at the name itself, so even a link that points nowhere counts as existing.
bool exists_at(const std::string& path) {
  struct stat st{};
  return ::lstat(path.c_str(), &st) == 0;
}

}  // namespace

bool is_valid_stagebox_mount(const std::string& mount, uint64_t size) {
  if (mount.empty() || size > kMaxStageboxPartitionBytes) return false;
  return regular_file_at(mount + "/.kel-release/MANIFEST.sha256") && regular_file_at(mount + "/efi/boot/bootx64.efi") &&
         regular_file_at(mount + "/boot/vmlinuz-lts") && !exists_at(mount + "/apks/.boot_repository");
}

}  // namespace kel::driver::flash
