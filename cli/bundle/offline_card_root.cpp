/*
 * Reaches the files of a mounted card through one descriptor held on its root folder. A successful
 * open sets the descriptor, the device number and the path together; the lookups then walk from
 * that descriptor to the parent folder of a relative path and act on the last name there. Links
 * are refused at each step below the root and device numbers are compared with the root's, which
 * keeps a lookup on the card's own file system. While no root is open, fd_ is -1 and the lookups
 * report failure or a missing file.
 */
#include "cli/bundle/offline_card_root.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

namespace kel::cli {
namespace {

// The components of rel; empty and "." components dropped; false for a ".." component or none.
bool split_components(const std::string& rel, std::vector<std::string>* out) {
  // "a//./b/" gives "a" and "b": the empty parts, including the one after the last slash, and the
  // "." are dropped.
  size_t at = 0;
  while (at <= rel.size()) {
    const size_t slash = rel.find('/', at);
    const std::string part = rel.substr(at, slash == std::string::npos ? std::string::npos : slash - at);
    if (part == "..") return false;
    if (!part.empty() && part != ".") out->push_back(part);
    if (slash == std::string::npos) break;
    at = slash + 1;
  }
  // An empty text or "." leaves no component, so the root folder itself cannot be named by a
  // relative path.
  return !out->empty();
}

}  // namespace

OfflineCardRoot::~OfflineCardRoot() {
  if (fd_ >= 0) ::close(fd_);
}

bool OfflineCardRoot::open(const std::string& path, bool follow_link) {
  // Releases an earlier root, so the object can be opened again. A failed open leaves fd_ at -1
  // but does not touch dev_ and path_, which therefore count only while fd_ is valid.
  if (fd_ >= 0) ::close(fd_);
  fd_ = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | (follow_link ? 0 : O_NOFOLLOW));
  struct stat st {};
  if (fd_ < 0 || ::fstat(fd_, &st) != 0 || !S_ISDIR(st.st_mode)) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
    return false;
  }
  dev_ = st.st_dev;
  path_ = path;
  return true;
}

int OfflineCardRoot::open_parent(const std::string& rel, std::string* leaf) const {
  std::vector<std::string> parts;
  if (fd_ < 0 || !split_components(rel, &parts)) return -1;
  // The walk closes each folder as it moves on, so it starts from a duplicate and fd_ stays open.
  // For a one-component path the duplicate itself is returned; either way the caller closes the
  // result.
  int cur = ::fcntl(fd_, F_DUPFD_CLOEXEC, 0);
  // For "a/b/c" this opens "a", then "b" inside it, and leaves "c" as the leaf, which is not
  // looked at here.
  for (size_t i = 0; cur >= 0 && i + 1 < parts.size(); ++i) {
    const int next = ::openat(cur, parts[i].c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    ::close(cur);
    cur = next;
    struct stat st {};
    if (cur >= 0 && (::fstat(cur, &st) != 0 || st.st_dev != dev_)) {
      ::close(cur);
      cur = -1;
    }
  }
  if (cur >= 0) *leaf = parts.back();
  return cur;
}

int64_t OfflineCardRoot::regular_file_size(const std::string& rel) const {
  std::string leaf;
  const int dir = open_parent(rel, &leaf);
  if (dir < 0) return -1;
  struct stat st {};
  const bool ok = ::fstatat(dir, leaf.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && is_card_file(st);
  ::close(dir);
  return ok ? static_cast<int64_t>(st.st_size) : -1;
}

bool OfflineCardRoot::is_directory(const std::string& rel) const {
  std::string leaf;
  const int dir = open_parent(rel, &leaf);
  if (dir < 0) return false;
  struct stat st {};
  const bool ok = ::fstatat(dir, leaf.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode) && st.st_dev == dev_;
  ::close(dir);
  return ok;
}

OfflineCardRoot::FileStatus OfflineCardRoot::open_file(const std::string& rel, int* fd) const {
  std::string leaf;
  const int dir = open_parent(rel, &leaf);
  if (dir < 0) return FileStatus::kMissing;
  // The status first, so that nothing but a regular file is ever opened; then the opened
  // descriptor again, in case the name was swapped between the two.
  struct stat st {};
  if (::fstatat(dir, leaf.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !is_card_file(st)) {
    ::close(dir);
    return FileStatus::kMissing;
  }
  // O_NONBLOCK keeps the open from waiting if the name has become a FIFO by now, and O_NOCTTY
  // keeps a terminal from becoming the controlling one.
  const int file = ::openat(dir, leaf.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  // Kept at once, because the close that follows may change errno.
  const int open_errno = errno;
  ::close(dir);
  // ELOOP is what O_NOFOLLOW gives for a link, and ENOENT means the name has gone; both count as
  // no file. Other errors, such as EACCES, mean a file that cannot be read.
  if (file < 0) return open_errno == ELOOP || open_errno == ENOENT ? FileStatus::kMissing : FileStatus::kUnreadable;
  if (::fstat(file, &st) != 0 || !is_card_file(st)) {
    ::close(file);
    return FileStatus::kMissing;
  }
  *fd = file;
  return FileStatus::kOpen;
}

bool OfflineCardRoot::list(const std::string& rel,
                           const std::function<void(const std::string&, const struct stat&)>& on_entry) const {
  std::string leaf;
  const int parent = open_parent(rel, &leaf);
  if (parent < 0) return false;
  const int dir = ::openat(parent, leaf.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  ::close(parent);
  struct stat st {};
  if (dir < 0 || ::fstat(dir, &st) != 0 || st.st_dev != dev_) {
    if (dir >= 0) ::close(dir);
    return false;
  }
  // On success the stream owns dir and closedir closes it; dir is closed by hand only when this
  // call fails.
  DIR* d = ::fdopendir(dir);
  if (!d) {
    ::close(dir);
    return false;
  }
  while (true) {
    errno = 0;
    const dirent* e = ::readdir(d);
    if (!e) break;
    const std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    struct stat entry {};
    if (::fstatat(::dirfd(d), e->d_name, &entry, AT_SYMLINK_NOFOLLOW) != 0) continue;
    on_entry(name, entry);
  }
  ::closedir(d);
  return true;
}

}  // namespace kel::cli
