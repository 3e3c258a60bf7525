/*
 * Finds a user whose desktop folder can hold the driver log and opens the log there. The folder
 * walk goes one component at a time with openat, each step relative to the folder just opened, so
 * O_NOFOLLOW applies to every component and not just the last. A user for whom a step fails is
 * passed over and the next directory entry is tried.
 */
#include "driver/core/user_desktop_log.h"

#include <cerrno>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "driver/core/log_file_io.h"
#include "platform/paths.h"

namespace kel::driver {
namespace {

constexpr int kDirFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

std::vector<std::string> split_components(const std::string& sub) {
  std::vector<std::string> parts;
  size_t start = 0;
  while (start <= sub.size()) {
    const size_t slash = sub.find('/', start);
    const size_t end = slash == std::string::npos ? sub.size() : slash;
    // Empty pieces are dropped, so leading, doubled and trailing slashes make no component:
    // "/a//b/" gives "a" and "b".
    if (end > start) parts.push_back(sub.substr(start, end - start));
    if (slash == std::string::npos) break;
    start = slash + 1;
  }
  return parts;
}

bool skipped_user(const char* name) {
  return name[0] == '.' || std::strcmp(name, "Shared") == 0 || std::strcmp(name, "Guest") == 0;
}

// Walks from the users folder into the user's product folder (creating only the last component)
// and opens the log there; null when any step fails.
FILE* open_for_user(int root_fd, const char* name, const std::vector<std::string>& components) {
  int fd = openat(root_fd, name, kDirFlags);
  if (fd < 0) return nullptr;
  for (size_t i = 0; i < components.size(); ++i) {
    const char* comp = components[i].c_str();
    // An existing entry is accepted here; the openat below still refuses it if it is a link or not
    // a folder.
    if (i + 1 == components.size() && mkdirat(fd, comp, 0755) != 0 && errno != EEXIST) {
      close(fd);
      return nullptr;
    }
    const int next = openat(fd, comp, kDirFlags);
    // The parent is closed as soon as the child has been tried, so one folder descriptor is held
    // at a time on every path.
    close(fd);
    if (next < 0) return nullptr;
    fd = next;
  }
  FILE* f = open_log_for_append_at(fd, kDesktopLogName);
  close(fd);
  return f;
}

}  // namespace

FILE* open_user_desktop_log(char* path_out, size_t path_size) {
  const std::string root = platform::paths::users_root();
  const std::string sub = platform::paths::desktop_subdir();
  const std::vector<std::string> components = split_components(sub);
  DIR* dir = opendir(root.c_str());
  if (!dir) return nullptr;
  FILE* result = nullptr;
  while (const dirent* ent = readdir(dir)) {
    const char* name = ent->d_name;
    if (skipped_user(name)) continue;
    // sub is joined without a separator, so it has to bring its own leading slash for this path to
    // name the file that open_for_user opens.
    const std::string path = root + "/" + name + sub + "/" + kDesktopLogName;
    // Checked before opening, so no folder or file is created whose path could not be reported
    // with its NUL.
    if (path.size() >= path_size) continue;
    FILE* f = open_for_user(dirfd(dir), name, components);
    if (f) {
      std::memcpy(path_out, path.c_str(), path.size() + 1);
      result = f;
      break;
    }
  }
  closedir(dir);
  return result;
}

}  // namespace kel::driver
