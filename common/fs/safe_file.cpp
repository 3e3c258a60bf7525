#include "common/fs/safe_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <random>

namespace kel::fs {
namespace {

void set_error(std::string* error, const std::string& what, int err) {
  if (error) *error = what + ": " + std::strerror(err);
}

class FdCloser {
 public:
  explicit FdCloser(int fd) : fd_(fd) {}
  ~FdCloser() {
    if (fd_ >= 0) ::close(fd_);
  }
  FdCloser(const FdCloser&) = delete;
  FdCloser& operator=(const FdCloser&) = delete;
  int get() const { return fd_; }
  // Closes now and reports the result; 0 on success.
  int close_now() {
    const int rc = ::close(fd_);
    fd_ = -1;
    return rc;
  }

 private:
  int fd_;
};

bool write_all(int fd, const char* data, size_t size) {
  while (size > 0) {
    const ssize_t n = ::write(fd, data, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data += n;
    size -= size_t(n);
  }
  return true;
}

// A name no other writer uses: the target's name with the process id, a counter and random bits.
std::string temp_name_for(const std::string& dir, const std::string& base) {
  static std::atomic<uint64_t> counter{0};
  thread_local std::mt19937_64 rng{std::random_device{}()};
  char suffix[64];
  std::snprintf(suffix, sizeof suffix, ".tmp.%ld.%llu.%08llx", long(::getpid()),
                static_cast<unsigned long long>(counter.fetch_add(1)),
                static_cast<unsigned long long>(rng() & 0xffffffffull));
  return dir + "/." + base + suffix;
}

void sync_directory(const std::string& dir) {
  const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  ::fsync(fd);
  ::close(fd);
}

}  // namespace

namespace {

// The read of a regular file; with owner given, also the ownership and mode rule of a trusted file.
ReadStatus read_file_checked(const std::string& path, size_t max_bytes, const uid_t* owner, std::string& out,
                             std::string& why) {
  out.clear();
  why.clear();
  // O_NONBLOCK: opening a FIFO planted at the path must not hang the reader.
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) {
    const int err = errno;
    if (err == ELOOP)
      why = "a symbolic link";
    else if (err != ENOENT && err != ENOTDIR)  // ENOTDIR: a parent is a file, so nothing is there
      why = std::strerror(err);
    return ReadStatus::kNotOpened;
  }
  FdCloser closer(fd);
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    why = std::strerror(errno);
    return ReadStatus::kNotOpened;
  }
  if (!S_ISREG(st.st_mode)) {
    why = "not a regular file";
    return ReadStatus::kNotOpened;
  }
  if (owner != nullptr && st.st_uid != *owner && st.st_uid != 0) {
    why = "owned by uid " + std::to_string(st.st_uid) + ", neither uid " + std::to_string(*owner) + " nor root";
    return ReadStatus::kNotOpened;
  }
  if (owner != nullptr && (st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    why = "writable by group or others";
    return ReadStatus::kNotOpened;
  }
  if (st.st_size < 0 || uint64_t(st.st_size) > max_bytes) {
    why = "larger than " + std::to_string(max_bytes) + " bytes";
    return ReadStatus::kTooLarge;
  }

  std::string data;
  data.resize(max_bytes + 1);
  size_t total = 0;
  while (total < data.size()) {
    const ssize_t n = ::read(fd, data.data() + total, data.size() - total);
    if (n < 0) {
      if (errno == EINTR) continue;
      why = std::strerror(errno);
      return ReadStatus::kReadError;
    }
    if (n == 0) break;
    total += size_t(n);
  }
  if (total > max_bytes) {  // grew while being read
    why = "larger than " + std::to_string(max_bytes) + " bytes";
    return ReadStatus::kTooLarge;
  }
  data.resize(total);
  out = std::move(data);
  return ReadStatus::kOk;
}

// The checked read with its refusal text handed to error when the caller wants it.
ReadStatus read_file_reporting(const std::string& path, size_t max_bytes, const uid_t* owner, std::string& out,
                               std::string* error) {
  std::string why;
  const ReadStatus status = read_file_checked(path, max_bytes, owner, out, why);
  if (error != nullptr) *error = std::move(why);
  return status;
}

}  // namespace

ReadStatus read_regular_file(const std::string& path, size_t max_bytes, std::string& out, std::string* error) {
  return read_file_reporting(path, max_bytes, nullptr, out, error);
}

ReadStatus read_trusted_file(const std::string& path, size_t max_bytes, uid_t owner, std::string& out,
                             std::string* error) {
  return read_file_reporting(path, max_bytes, &owner, out, error);
}

bool make_directories(const std::string& dir, mode_t mode, std::string* error) {
  mode &= ~mode_t(S_IWOTH);
  if (dir.empty()) return true;
  size_t pos = 0;
  while (pos != std::string::npos) {
    pos = dir.find('/', pos + 1);
    const std::string prefix = dir.substr(0, pos);
    if (prefix.empty() || prefix == "/") continue;
    if (::mkdir(prefix.c_str(), mode) == 0) continue;
    const int err = errno;
    struct stat st {};
    if (err == EEXIST && ::stat(prefix.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) continue;
    set_error(error, "cannot create folder " + prefix, err == EEXIST ? ENOTDIR : err);
    return false;
  }
  return true;
}

bool write_file_atomically(const std::string& path, std::string_view data, std::string* error,
                           const AtomicWriteOptions& options, AtomicWriteFailure* failure) {
  if (failure) *failure = {};
  auto say_failure = [failure](AtomicWriteStep step, int e) {
    if (failure) *failure = {step, e};
  };
  const size_t slash = path.rfind('/');
  const std::string dir = slash == std::string::npos ? "." : (slash == 0 ? "/" : path.substr(0, slash));
  const std::string base = slash == std::string::npos ? path : path.substr(slash + 1);
  if (base.empty()) {
    set_error(error, "no file name in " + path, EINVAL);
    say_failure(AtomicWriteStep::kCreateTemp, EINVAL);
    return false;
  }

  mode_t mode = options.mode;
  struct stat old {};
  const bool keep_old_mode = !options.exact_mode && ::lstat(path.c_str(), &old) == 0 && S_ISREG(old.st_mode);
  if (keep_old_mode) mode = old.st_mode & 07777;
  mode &= ~mode_t(S_IWOTH);
  const bool set_mode = keep_old_mode || options.exact_mode;

  std::string temp;
  int fd = -1;
  int err = 0;
  for (int attempt = 0; attempt < 16 && fd < 0; ++attempt) {
    temp = temp_name_for(dir, base);
    if (options.fail_at == AtomicWriteStep::kCreateTemp) {
      err = EACCES;
      break;
    }
    fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
    err = errno;
    if (fd < 0 && err != EEXIST) break;
  }
  if (fd < 0) {
    set_error(error, "cannot create " + temp, err);
    say_failure(AtomicWriteStep::kCreateTemp, err);
    return false;
  }
  FdCloser closer(fd);
  auto fail = [&](AtomicWriteStep step, const std::string& what, int e) {
    if (closer.get() >= 0) closer.close_now();
    ::unlink(temp.c_str());
    set_error(error, what, e);
    say_failure(step, e);
    return false;
  };

  // A new file gets the mode less the umask; a replaced file keeps its mode.
  if (set_mode && ::fchmod(fd, mode) != 0)
    return fail(AtomicWriteStep::kCreateTemp, "cannot set the mode of " + temp, errno);
  if (options.fail_at == AtomicWriteStep::kWrite) {
    write_all(fd, data.data(), data.size() / 2);
    return fail(AtomicWriteStep::kWrite, "cannot write " + temp, ENOSPC);
  }
  if (!write_all(fd, data.data(), data.size())) return fail(AtomicWriteStep::kWrite, "cannot write " + temp, errno);
  if (options.fail_at == AtomicWriteStep::kSync) return fail(AtomicWriteStep::kSync, "cannot sync " + temp, EIO);
  if (options.durable && ::fsync(fd) != 0) return fail(AtomicWriteStep::kSync, "cannot sync " + temp, errno);
  // Some file systems report a full disk only when the file is closed.
  if (closer.close_now() != 0) return fail(AtomicWriteStep::kWrite, "cannot close " + temp, errno);
  const std::string rename_text = "cannot rename " + temp + " to " + path;
  if (options.fail_at == AtomicWriteStep::kRename) return fail(AtomicWriteStep::kRename, rename_text, EACCES);
  if (::rename(temp.c_str(), path.c_str()) != 0) return fail(AtomicWriteStep::kRename, rename_text, errno);
  if (options.durable) sync_directory(dir);
  return true;
}

bool write_file_in_place(const std::string& path, std::string_view data, std::string* error, char pad) {
  const int fd = ::open(path.c_str(), O_RDWR | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) {
    set_error(error, "cannot open " + path, errno);
    return false;
  }
  FdCloser closer(fd);
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size > off_t(kInPlaceMaxBytes)) {
    set_error(error, path + " is not a regular file of sane size", EINVAL);
    return false;
  }
  // The old text, to put back should the new one not go down whole.
  std::string old(size_t(st.st_size), '\0');
  size_t have = 0;
  while (have < old.size()) {
    const ssize_t n = ::pread(fd, old.data() + have, old.size() - have, off_t(have));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    have += size_t(n);
  }
  old.resize(have);
  // Every block the new text needs is taken before a byte changes: a full disk refuses here.
  if (data.size() > old.size()) {
    // (A file system that cannot reserve ahead is written to as it is.)
    const int rc = ::posix_fallocate(fd, 0, off_t(data.size()));
    if (rc != 0 && rc != EOPNOTSUPP && rc != EINVAL) {
      const bool cut_back = ::ftruncate(fd, off_t(old.size())) == 0;  // a part taken before the refusal
      (void)cut_back;
      set_error(error, "cannot write " + path, rc);
      return false;
    }
  }
  // A shorter text goes down padded to the old length in one write, so that until the cut the file
  // holds one whole text, never the new one's head on the old one's tail.
  std::string text(data);
  if (pad != '\0' && text.size() < old.size()) text.append(old.size() - text.size(), pad);
  const auto put_back = [&](const std::string& what, int e) {
    if (::lseek(fd, 0, SEEK_SET) == 0 && write_all(fd, old.data(), old.size())) {
      if (::ftruncate(fd, off_t(old.size())) == 0) ::fsync(fd);
    }
    set_error(error, what, e);
    return false;
  };
  if (!write_all(fd, text.data(), text.size())) {
    const int e = errno;
    return put_back("cannot write " + path, e);
  }
  if (::fsync(fd) != 0) {
    const int e = errno;
    return put_back("cannot sync " + path, e);
  }
  if (data.size() < old.size()) {
    if (::ftruncate(fd, off_t(data.size())) != 0) {
      set_error(error, "cannot cut " + path, errno);
      return false;
    }
    if (::fsync(fd) != 0) {
      set_error(error, "cannot sync " + path, errno);
      return false;
    }
  }
  if (closer.close_now() != 0) {
    set_error(error, "cannot close " + path, errno);
    return false;
  }
  return true;
}

}  // namespace kel::fs
