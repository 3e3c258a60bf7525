/*
 * Carries out the store's file operations with POSIX calls, std::filesystem and the atomic writer.
 * Copying is the involved part: copy_file opens and checks both ends, copy_contents tries the
 * kernel copy, and copy_by_reading serves as both fallback and final step. Failures come back as
 * false, except in remove_all and fsync_path, which report nothing. The class holds no state, so
 * one shared instance is enough.
 */
#include "modules/posix_store_file_ops.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <vector>

#include "common/fs/safe_file.h"
#include "crypto/u8_path.h"
#include "modules/private_file.h"
#include "modules/store_failure.h"
#include "modules/store_path_queries.h"

namespace kel::modules {

namespace {

// Copies the rest of in to out with read and write; false on any error.
bool copy_by_reading(int in, int out) {
  std::vector<char> buffer(1 << 20);
  for (;;) {
    const ssize_t n = ::read(in, buffer.data(), buffer.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    if (n == 0) return true;
    if (!write_all(out, buffer.data(), size_t(n))) return false;
  }
}

// Copies size bytes in the kernel where the file systems allow it, else by reading.
bool copy_contents(int in, int out, uint64_t size) {
  uint64_t left = size;
  while (left > 0) {
    // The null offsets make the call use and advance the descriptors' own positions, so the
    // reading loop carries on exactly where this one stopped.
    const ssize_t n = ::copy_file_range(in, nullptr, out, nullptr, size_t(std::min<uint64_t>(left, 1u << 30)), 0);
    if (n < 0 && errno == EINTR) continue;
    // Starting over by reading is allowed only while nothing has been copied; an error after the
    // first chunk fails the whole copy.
    if (n < 0 && left == size && (errno == EXDEV || errno == ENOSYS || errno == EOPNOTSUPP || errno == EINVAL))
      return copy_by_reading(in, out);
    if (n < 0) return false;
    if (n == 0) break;
    left -= uint64_t(n);
  }
  // The file may have grown since it was measured: take the rest as well.
  return copy_by_reading(in, out);
}

}  // namespace

PosixStoreFileOps& PosixStoreFileOps::instance() {
  static PosixStoreFileOps ops;
  return ops;
}

bool PosixStoreFileOps::create_directories(const std::string& path) {
  std::error_code ec;
  std::filesystem::create_directories(kel::driver::flash::u8_to_path(path), ec);
  // A folder that already exists counts as success, so the outcome is judged by what stands at the
  // path.
  return !ec && std::filesystem::is_directory(kel::driver::flash::u8_to_path(path), ec);
}

void PosixStoreFileOps::remove_all(const std::string& path) {
  std::error_code ec;
  std::filesystem::remove_all(kel::driver::flash::u8_to_path(path), ec);
}

bool PosixStoreFileOps::remove_file(const std::string& path) { return ::unlink(path.c_str()) == 0; }

bool PosixStoreFileOps::copy_file(const std::string& from, const std::string& to) {
  // O_NONBLOCK keeps open from waiting on a FIFO that has no writer, so fstat gets the chance to
  // refuse it.
  const int in = ::open(from.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
  if (in < 0) return false;
  struct stat st {};
  if (::fstat(in, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(in);
    return false;
  }
  const int out = ::open(to.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (out < 0) {
    ::close(in);
    return false;
  }
  const bool copied = copy_contents(in, out, uint64_t(st.st_size));
  ::close(in);
  // close stands first so that it runs even after a failed copy; its result counts because some
  // file systems report write errors only there.
  const bool ok = ::close(out) == 0 && copied;
  if (!ok) ::unlink(to.c_str());  // a copy cut short by a full disk is never taken for the package
  return ok;
}

bool PosixStoreFileOps::write_file(const std::string& path, const std::string& bytes, mode_t mode) {
  kel::fs::AtomicWriteOptions options;
  options.mode = mode;
  options.exact_mode = true;
  return kel::fs::write_file_atomically(path, bytes, nullptr, options);
}

bool PosixStoreFileOps::rename(const std::string& from, const std::string& to, std::string* error) {
  if (::rename(from.c_str(), to.c_str()) == 0) return true;
  return store_failure(error, system_message(errno));
}

// Best effort. Opening read-only lets the path be a folder too, which is needed to make a rename
// inside it durable.
void PosixStoreFileOps::fsync_path(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return;
  ::fsync(fd);
  ::close(fd);
}

}  // namespace kel::modules
