/*
 * Resolves card-relative paths against a root descriptor that is held open: a path is split into
 * components, descend() walks them from a duplicate of that descriptor, and each operation acts on
 * the last name relative to the folder open_parent() returns. open() has to succeed first, because
 * it sets both the descriptor and the device number that later steps compare against; without it
 * every lookup fails. The folder descriptors made on the way belong to the operation that asked
 * for them, which closes them before returning.
 */
#include "common/fs/card_root.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

namespace kel::fs {
namespace {

// O_NOFOLLOW guards only the last component of a path, so these flags rule out links completely
// only because each openat gets a single name.
constexpr int kFolderFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

// The components of rel; empty and "." components dropped; false for a ".." component.
bool split_any_components(const std::string& rel, std::vector<std::string>* out) {
  size_t at = 0;
  // The bound is inclusive so that an empty rel or a trailing slash gives one last empty part,
  // which is dropped: "/a//./b/" yields "a" and "b". A leading slash is dropped too, so the path
  // still starts at the card's root.
  while (at <= rel.size()) {
    const size_t slash = rel.find('/', at);
    const std::string part = rel.substr(at, slash == std::string::npos ? std::string::npos : slash - at);
    if (part == "..") return false;
    if (!part.empty() && part != ".") out->push_back(part);
    if (slash == std::string::npos) break;
    at = slash + 1;
  }
  return true;
}

// The same, false also when rel names no component.
bool split_components(const std::string& rel, std::vector<std::string>* out) {
  return split_any_components(rel, out) && !out->empty();
}

// Removes the entry name of the folder dir: a folder on the same device with its contents, anything
// else (a link included) by itself; errors are ignored.
void remove_entry(int dir, const std::string& name, dev_t dev) {
  struct stat st {};
  if (::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return;
  if (!S_ISDIR(st.st_mode)) {
    ::unlinkat(dir, name.c_str(), 0);
    return;
  }
  // A folder with another file system mounted on it is left alone, and the folders above it then
  // stay as well, since they are not empty.
  if (st.st_dev != dev) return;
  const int sub = ::openat(dir, name.c_str(), kFolderFlags);
  if (sub < 0) return;
  std::vector<std::string> names;
  // closedir() also closes the descriptor its stream was given, so the stream gets a duplicate and
  // sub stays usable for the removals below. Names are gathered first because deleting entries
  // during readdir() could disturb the listing.
  if (DIR* d = ::fdopendir(::fcntl(sub, F_DUPFD_CLOEXEC, 0))) {
    while (const dirent* e = ::readdir(d)) {
      const std::string entry = e->d_name;
      if (entry != "." && entry != "..") names.push_back(entry);
    }
    ::closedir(d);
  }
  for (const std::string& entry : names) remove_entry(sub, entry, dev);
  ::close(sub);
  ::unlinkat(dir, name.c_str(), AT_REMOVEDIR);
}

}  // namespace

CardRoot::~CardRoot() {
  if (fd_ >= 0) ::close(fd_);
}

bool CardRoot::open(const std::string& path, bool follow_link) {
  if (fd_ >= 0) ::close(fd_);
  fd_ = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | (follow_link ? 0 : O_NOFOLLOW));
  struct stat st {};
  if (fd_ < 0 || ::fstat(fd_, &st) != 0 || !S_ISDIR(st.st_mode)) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
    return false;
  }
  // A mount inside the card shows a different device number, which is how the other methods detect
  // it.
  dev_ = st.st_dev;
  path_ = path;
  return true;
}

// Holds one folder at a time and hands the last one to the caller, who closes it. It starts from a
// duplicate so that closing cur never closes the root; with count 0 that duplicate is the result.
int CardRoot::descend(const std::vector<std::string>& parts, size_t count, bool create) const {
  int cur = ::fcntl(fd_, F_DUPFD_CLOEXEC, 0);
  for (size_t i = 0; cur >= 0 && i < count; ++i) {
    int next = ::openat(cur, parts[i].c_str(), kFolderFlags);
    // EEXIST means something took the name after the first openat. The second openat then decides:
    // a folder is accepted, a link or a file still fails.
    if (create && next < 0 && errno == ENOENT && (::mkdirat(cur, parts[i].c_str(), 0755) == 0 || errno == EEXIST))
      next = ::openat(cur, parts[i].c_str(), kFolderFlags);
    // close() may overwrite errno, so the reason openat failed is kept and restored below.
    const int open_errno = errno;
    ::close(cur);
    cur = next;
    struct stat st {};
    if (cur >= 0 && (::fstat(cur, &st) != 0 || st.st_dev != dev_)) {
      ::close(cur);
      cur = -1;
      errno = EXDEV;
    } else if (cur < 0) {
      errno = open_errno;
    }
  }
  return cur;
}

int CardRoot::open_parent(const std::string& rel, std::string* leaf) const {
  std::vector<std::string> parts;
  if (fd_ < 0 || !split_components(rel, &parts)) return -1;
  // For "a/b/c.txt" this walks "a" and "b" and leaves "c.txt" as the leaf; for "c.txt" the count
  // is 0 and the root itself is the parent.
  const int dir = descend(parts, parts.size() - 1, false);
  if (dir >= 0) *leaf = parts.back();
  return dir;
}

int64_t CardRoot::regular_file_size(const std::string& rel) const {
  std::string leaf;
  const int dir = open_parent(rel, &leaf);
  if (dir < 0) return -1;
  struct stat st {};
  // With the link not followed, a link reports its own type and so fails the regular file test.
  const bool ok = ::fstatat(dir, leaf.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && is_card_file(st);
  ::close(dir);
  return ok ? static_cast<int64_t>(st.st_size) : -1;
}

bool CardRoot::is_directory(const std::string& rel) const {
  std::string leaf;
  const int dir = open_parent(rel, &leaf);
  if (dir < 0) return false;
  struct stat st {};
  const bool ok =
      ::fstatat(dir, leaf.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode) && st.st_dev == dev_;
  ::close(dir);
  return ok;
}

CardRoot::FileStatus CardRoot::open_file(const std::string& rel, int* fd) const {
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
  // O_NONBLOCK keeps the open from hanging if a FIFO has taken the name since the status check.
  const int file = ::openat(dir, leaf.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  const int open_errno = errno;
  ::close(dir);
  // ELOOP (now a link) and ENOENT (now gone) mean the name no longer holds a card file; other
  // errors, such as EACCES, are reported as unreadable.
  if (file < 0) return open_errno == ELOOP || open_errno == ENOENT ? FileStatus::kMissing : FileStatus::kUnreadable;
  if (::fstat(file, &st) != 0 || !is_card_file(st)) {
    ::close(file);
    return FileStatus::kMissing;
  }
  *fd = file;
  return FileStatus::kOpen;
}

bool CardRoot::list(const std::string& rel,
                    const std::function<void(const std::string&, const struct stat&)>& on_entry) const {
  std::string leaf;
  const int parent = open_parent(rel, &leaf);
  if (parent < 0) return false;
  const int dir = ::openat(parent, leaf.c_str(), kFolderFlags);
  ::close(parent);
  struct stat st {};
  if (dir < 0 || ::fstat(dir, &st) != 0 || st.st_dev != dev_) {
    if (dir >= 0) ::close(dir);
    return false;
  }
  // On success the stream owns dir and closedir() releases it; on failure dir is still ours to
  // close.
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
    // An entry that vanished since it was listed is skipped. Links and mount points are passed on
    // like the rest, so on_entry must check the status itself.
    if (::fstatat(::dirfd(d), e->d_name, &entry, AT_SYMLINK_NOFOLLOW) != 0) continue;
    on_entry(name, entry);
  }
  ::closedir(d);
  return true;
}

bool CardRoot::make_directories(const std::string& rel) const {
  std::vector<std::string> parts;
  if (fd_ < 0 || !split_any_components(rel, &parts)) {
    errno = EINVAL;
    return false;
  }
  // All components are walked, the last included. An empty rel or "." has none, so it succeeds as
  // the root without creating anything.
  const int dir = descend(parts, parts.size(), true);
  if (dir < 0) return false;
  ::close(dir);
  return true;
}

int CardRoot::create_file(const std::string& rel, mode_t mode) const {
  std::string leaf;
  const int dir = open_parent(rel, &leaf);
  if (dir < 0) {
    errno = ENOENT;
    return -1;
  }
  struct stat st {};
  // A missing leaf passes this check, as it is about to be created; only an existing entry of the
  // wrong kind is refused.
  if (::fstatat(dir, leaf.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && !is_card_file(st)) {
    ::close(dir);
    errno = S_ISLNK(st.st_mode) ? ELOOP : EINVAL;
    return -1;
  }
  const int file =
      ::openat(dir, leaf.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, mode);
  const int open_errno = errno;
  ::close(dir);
  if (file < 0) {
    errno = open_errno;
    return -1;
  }
  if (::fstat(file, &st) != 0 || !is_card_file(st)) {
    ::close(file);
    errno = EINVAL;
    return -1;
  }
  return file;
}

bool CardRoot::rename(const std::string& from, const std::string& to) const {
  std::string from_leaf, to_leaf;
  const int from_dir = open_parent(from, &from_leaf);
  const int to_dir = from_dir < 0 ? -1 : open_parent(to, &to_leaf);
  const bool ok = to_dir >= 0 && ::renameat(from_dir, from_leaf.c_str(), to_dir, to_leaf.c_str()) == 0;
  // Saved before the closes below can change it. When either parent folder cannot be opened,
  // renameat was not called, so ENOENT is reported instead.
  const int rename_errno = to_dir < 0 ? ENOENT : errno;
  if (from_dir >= 0) ::close(from_dir);
  if (to_dir >= 0) ::close(to_dir);
  if (!ok) errno = rename_errno;
  return ok;
}

void CardRoot::remove_all(const std::string& rel) const {
  std::string leaf;
  const int dir = open_parent(rel, &leaf);
  if (dir < 0) return;
  remove_entry(dir, leaf, dev_);
  ::close(dir);
}

bool CardRoot::remove_file(const std::string& rel) const {
  std::string leaf;
  const int dir = open_parent(rel, &leaf);
  if (dir < 0) return false;
  struct stat st {};
  // Folders and special files such as FIFOs are refused by type; a link is removed itself, not its
  // target.
  const bool ok = ::fstatat(dir, leaf.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
                  (S_ISREG(st.st_mode) || S_ISLNK(st.st_mode)) && ::unlinkat(dir, leaf.c_str(), 0) == 0;
  ::close(dir);
  return ok;
}

bool CardRoot::remove_empty_directory(const std::string& rel) const {
  std::string leaf;
  const int dir = open_parent(rel, &leaf);
  if (dir < 0) return false;
  // AT_REMOVEDIR makes the system refuse a folder with entries as well as a file or a link, so no
  // status check is needed.
  const bool ok = ::unlinkat(dir, leaf.c_str(), AT_REMOVEDIR) == 0;
  ::close(dir);
  return ok;
}

}  // namespace kel::fs
