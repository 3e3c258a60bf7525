/*
 * Chooses the update key file and installs a private copy of it in a destination folder. A key in
 * the system support folder takes precedence over the packaged one, and an empty, oversized or
 * non-regular source counts as no key. The copy is written to a temporary file and renamed into
 * place, so a reader of the target sees either the old key or the whole new one.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>

#include "panel/app/flash_hooks.h"
#include "platform/paths.h"

namespace kel::driver {
namespace {

constexpr size_t kMaxKeyBytes = 16 * 1024;

// The whole content of a regular file of at most kMaxKeyBytes, no link followed; false otherwise.
bool read_key_file(const std::string& path, std::string* out) {
  // O_NONBLOCK keeps the open from waiting for a writer if the path is a FIFO; the type check
  // below then refuses it.
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return false;
  struct stat st{};
  bool ok = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && static_cast<uint64_t>(st.st_size) <= kMaxKeyBytes;
  out->clear();
  char buf[4096];
  while (ok) {
    const ssize_t n = ::read(fd, buf, sizeof(buf));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) ok = false;
    if (n <= 0) break;
    out->append(buf, static_cast<size_t>(n));
    // The file may grow after the size check, so the limit is applied again to the bytes actually
    // read.
    if (out->size() > kMaxKeyBytes) ok = false;
  }
  ::close(fd);
  return ok;
}

bool write_all(int fd, const std::string& data) {
  size_t at = 0;
  while (at < data.size()) {
    const ssize_t n = ::write(fd, data.data() + at, data.size() - at);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    at += static_cast<size_t>(n);
  }
  return true;
}

}  // namespace

std::string update_key_source(const std::string& resources_dir) {
  const std::string site = platform::paths::system_support_dir() + "/panel_update_key";
  struct stat st{};
  // lstat succeeds for an entry of any kind, even a dangling link, so an unusable site entry still
  // hides the packaged key and the later read fails.
  if (::lstat(site.c_str(), &st) == 0) return site;
  return resources_dir.empty() ? std::string() : resources_dir + "/panel_update_key";
}

bool update_key_present(const std::string& source) {
  std::string key;
  return !source.empty() && read_key_file(source, &key) && !key.empty();
}

std::string provide_update_key(const std::string& source, const std::string& dest_dir) {
  std::string key;
  if (source.empty() || !read_key_file(source, &key) || key.empty()) return {};
  std::error_code ec;
  std::filesystem::create_directories(dest_dir, ec);
  const std::string target = dest_dir + "/panel_update_key";
  struct stat st{};
  if (::lstat(target.c_str(), &st) == 0) {
    // A link, folder or other non-regular entry at the target is refused and left in place.
    if (!S_ISREG(st.st_mode)) return {};
    std::string current;
    // The same key is already installed: the file is not rewritten, only its mode is set back to
    // 0600.
    if (read_key_file(target, &current) && current == key) {
      const int fd = ::open(target.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
      const bool ok = fd >= 0 && ::fchmod(fd, 0600) == 0;
      if (fd >= 0) ::close(fd);
      return ok ? target : std::string();
    }
  }
  // The temporary file lies in the destination folder because rename cannot cross file systems.
  // mkostemp replaces the XXXXXX in this string, so temp then holds the real name.
  std::string temp = dest_dir + "/.panel_update_key.XXXXXX";
  const int fd = ::mkostemp(temp.data(), O_CLOEXEC);
  if (fd < 0) return {};
  // The content is synced before the rename, so that the new name is not given to data that has
  // not reached the disk.
  bool ok = ::fchmod(fd, 0600) == 0 && write_all(fd, key) && ::fsync(fd) == 0;
  if (::close(fd) != 0) ok = false;
  // The target is checked again just before the rename: a link put there meanwhile is refused.
  if (ok && ::lstat(target.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) ok = false;
  if (ok && ::rename(temp.c_str(), target.c_str()) != 0) ok = false;
  if (!ok) {
    ::unlink(temp.c_str());
    return {};
  }
  return target;
}

}  // namespace kel::driver
