/*
 * Collects package candidates from a folder and its sub-folder in two passes that fill one list.
 * Each entry meets the cheap filters first: hidden name, file type, extension, and only then the
 * first bytes and the walk through the archive layout. The top folder has to be scanned before the
 * sub-folder, because the second pass tests its names against the set the first pass recorded.
 * Sorting comes after both passes and before the cut, so which files survive the limit does not
 * depend on the order the directory returns them.
 */
#include "panel/modules/volume_package_discovery.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

#include "modules/limits.h"
#include "modules/ustar_scan.h"

namespace kel::driver::modules {
namespace {

constexpr size_t kUstarBlock = 512;
constexpr size_t kUstarMagicOffset = 257;

// Owns the directory stream. Copying is deleted because two owners would close the same stream
// twice.
class Directory {
 public:
  explicit Directory(const std::string& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return;
    // On success the stream takes over the descriptor and closedir closes both, so the descriptor
    // is closed by hand only when fdopendir fails.
    dir_ = ::fdopendir(fd);
    if (dir_ == nullptr) ::close(fd);
  }
  ~Directory() {
    if (dir_ != nullptr) ::closedir(dir_);
  }
  Directory(const Directory&) = delete;
  Directory& operator=(const Directory&) = delete;
  DIR* get() const { return dir_; }

 private:
  DIR* dir_ = nullptr;
};

// Whether the entry is a regular file that is not a symbolic link.
bool is_plain_file(DIR* dir, const dirent* entry) {
  if (entry->d_type == DT_REG) return true;
  // Some file systems report no type, and only then is the extra fstatat needed. A known other
  // type, a link included, is refused without it.
  if (entry->d_type != DT_UNKNOWN) return false;
  struct stat st {};
  return ::fstatat(::dirfd(dir), entry->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode);
}

// A cheap first look before the archive walk: a package starts with the gzip magic or with a
// ustar header. Opened without following links and without blocking, so a FIFO swapped in is
// refused at once.
bool may_be_package(DIR* dir, const char* name) {
  const int fd = ::openat(::dirfd(dir), name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return false;
  unsigned char head[kUstarBlock];
  struct stat st {};
  // Stays -1 unless a regular file was really read, so a failed fstat or pread never reaches the
  // head check with unset bytes.
  ssize_t n = -1;
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) n = ::pread(fd, head, sizeof head, 0);
  ::close(fd);
  return n >= 0 && has_package_head(head, static_cast<size_t>(n));
}

bool is_package_layout(DIR* dir, const std::string& path, const char* name) {
  if (!may_be_package(dir, name)) return false;
  kel::modules::Limits limits;
  limits.max_entries = 4096;
  limits.max_bytes = 1073741824;
  limits.max_meta_bytes = 1048576;
  return kel::modules::has_package_ustar_layout(path, limits);
}

bool by_name(const VolumePackage& a, const VolumePackage& b) {
  // std::string compares as unsigned bytes with the shorter prefix first.
  return a.name < b.name;
}

}  // namespace

bool has_package_head(const unsigned char* head, size_t size) {
  if (size >= 2 && head[0] == 0x1f && head[1] == 0x8b) return true;
  // Requiring a full block keeps bytes 257 to 261 inside the buffer, so a tar cut below 512 bytes
  // does not match.
  return size >= kUstarBlock && std::memcmp(head + kUstarMagicOffset, "ustar", 5) == 0;
}

bool has_package_extension(const std::string& file_name) {
  static constexpr char kExtension[] = ".kelmod";
  const size_t dot = file_name.rfind('.');
  // sizeof counts the closing zero, hence the minus 1, which leaves 7. "a.KELMOD" has 8 characters
  // and its dot at 1, so 7 remain and it goes on; "a.kelmod.gz" leaves 3 after its last dot and
  // fails.
  if (dot == std::string::npos || file_name.size() - dot != sizeof kExtension - 1) return false;
  for (size_t i = 0; i < sizeof kExtension - 1; ++i) {
    char c = file_name[dot + i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != kExtension[i]) return false;
  }
  return true;
}

void add_volume_packages(std::set<std::string>& seen, std::vector<VolumePackage>& list, const std::string& folder,
                         bool second_pass) {
  struct stat st {};
  if (::stat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return;
  Directory dir(folder);
  if (dir.get() == nullptr) return;
  const std::string prefix = folder.ends_with('/') ? folder : folder + "/";
  for (;;) {
    const dirent* entry = ::readdir(dir.get());
    if (entry == nullptr) break;  // the end, or a listing that broke off: keep what was found
    const std::string file_name = entry->d_name;
    if (file_name.empty() || file_name[0] == '.') continue;
    if (!is_plain_file(dir.get(), entry)) continue;
    const std::string path = prefix + file_name;
    // The extension alone is enough to be listed, without a look at the content. Files with other
    // names are opened and must have the archive layout.
    if (!has_package_extension(file_name) && !is_package_layout(dir.get(), path, entry->d_name)) continue;
    std::string name = file_name;
    // With "a.kelmod" in both folders the list gets "a.kelmod" and "kelvane-modules/a.kelmod"; a
    // name found only in the sub-folder stays bare.
    if (!second_pass)
      seen.insert(file_name);
    else if (seen.count(file_name) != 0)
      name = std::string(kVolumeModulesFolder) + "/" + file_name;
    list.push_back({std::move(name), path});
  }
}

std::vector<VolumePackage> list_volume_packages(const std::string& mount) {
  std::vector<VolumePackage> list;
  if (mount.empty()) return list;
  std::set<std::string> seen;
  add_volume_packages(seen, list, mount, false);
  add_volume_packages(seen, list, (mount.ends_with('/') ? mount : mount + "/") + kVolumeModulesFolder, true);
  std::sort(list.begin(), list.end(), by_name);
  if (list.size() > kMaxVolumePackages) list.resize(kMaxVolumePackages);
  return list;
}

}  // namespace kel::driver::modules
