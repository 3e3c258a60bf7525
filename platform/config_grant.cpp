/*
 * Prepares a folder and one JSON file in it, then hands that file to a user. The folder and the
 * file are each held by a descriptor, so the type check and the changes act on the very object
 * that was opened, not on a path looked up again. System call errors travel in errno, which is
 * saved before each close that could overwrite it.
 */
#include "platform/config_grant.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>

#include "platform/paths.h"

namespace kel::platform {
namespace {

bool fail(std::string* error, const std::string& what) {
  if (error) *error = what + ": " + std::strerror(errno);
  return false;
}

}  // namespace

std::string granted_config_path() { return paths::system_support_dir() + "/driver_config.json"; }

bool grant_config_file(const std::string& support_dir, uid_t uid, std::string* error) {
  if (support_dir.empty() || support_dir[0] != '/') {
    if (error) *error = "not an absolute folder: " + support_dir;
    return false;
  }
  // Missing folders are made root's with mode 0755; existing ones keep their owner and mode.
  const mode_t old_mask = ::umask(022);
  std::error_code ec;
  std::filesystem::create_directories(support_dir, ec);
  ::umask(old_mask);
  if (ec) {
    errno = ec.value();
    return fail(error, support_dir);
  }
  // O_NOFOLLOW covers the last path component only; links higher up in the path are still
  // followed.
  const int dir = ::open(support_dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (dir < 0) return fail(error, support_dir);
  // O_NONBLOCK keeps the open from waiting when the name is a FIFO.
  const int fd = ::openat(dir, "driver_config.json", O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK, 0644);
  const int open_errno = errno;
  ::close(dir);
  if (fd < 0) {
    errno = open_errno;
    return fail(error, support_dir + "/driver_config.json");
  }
  struct stat st{};
  bool ok = ::fstat(fd, &st) == 0;
  if (ok && !S_ISREG(st.st_mode)) {
    errno = EINVAL;
    ok = false;
  }
  // A group of -1 leaves the group as it is. fchmod is needed because the open mode applies only
  // to a new file and is cut by the umask.
  ok = ok && ::fchown(fd, uid, static_cast<gid_t>(-1)) == 0 && ::fchmod(fd, 0644) == 0;
  const int step_errno = errno;
  ::close(fd);
  if (!ok) {
    errno = step_errno;
    return fail(error, support_dir + "/driver_config.json");
  }
  return true;
}

}  // namespace kel::platform
