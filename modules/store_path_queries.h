#pragma once
// Read-only questions the module store asks of the file system.
#include <sys/stat.h>

#include <string>
#include <system_error>

namespace kel::modules {

// True when the path's status can be read (links followed).
inline bool path_exists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

// True when the path is a folder (links followed).
inline bool is_directory(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// The operating system's text for an errno value.
inline std::string system_message(int error) { return std::generic_category().message(error); }

}  // namespace kel::modules
