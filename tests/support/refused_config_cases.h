#pragma once
// driver_config.json files that an update must refuse, each with the reason the refusal names, and
// a snapshot of what lies at a path so a test can show that nothing there changed.
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "common/config/driver_config.h"
#include "tests/support/temp_dir.h"

namespace kel::test {

// Settings a refused file holds that the defaults would lose.
inline const char kRefusedConfigSettings[] =
    "{\n  \"channel_count\": 128,\n  \"server_ip\": \"10.77.0.2\",\n  \"stagebox_ip\": \"10.77.0.3\"\n}\n";

enum class RefusedConfigKind { kLink, kTooLarge, kFolder, kFifo, kNoReadPermission, kCutOff, kBinary };

struct RefusedConfigCase {
  const char* name;
  RefusedConfigKind kind;
  const char* why;  // part of the reason the refusal gives
};

inline const RefusedConfigCase kRefusedConfigCases[] = {
    {.name = "symbolic link", .kind = RefusedConfigKind::kLink, .why = "a symbolic link"},
    {.name = "over 64 KiB", .kind = RefusedConfigKind::kTooLarge, .why = "larger than 65536 bytes"},
    {.name = "folder", .kind = RefusedConfigKind::kFolder, .why = "not a regular file"},
    {.name = "FIFO", .kind = RefusedConfigKind::kFifo, .why = "not a regular file"},
    {.name = "no read permission", .kind = RefusedConfigKind::kNoReadPermission, .why = "Permission denied"},
    {.name = "cut off", .kind = RefusedConfigKind::kCutOff, .why = "not a whole settings object"},
    {.name = "binary", .kind = RefusedConfigKind::kBinary, .why = "not a text file"},
};

// False when the case cannot be made by this user (root reads whatever the mode says).
inline bool refused_config_case_applies(const RefusedConfigCase& c) {
  return c.kind != RefusedConfigKind::kNoReadPermission || ::geteuid() != 0;
}

// Puts the case's file at path; a link points to a file in scratch_dir. False when it could not.
inline bool make_refused_config(const RefusedConfigCase& c, const std::string& path, const std::string& scratch_dir) {
  const std::string settings = kRefusedConfigSettings;
  switch (c.kind) {
    case RefusedConfigKind::kLink: {
      const std::string target = scratch_dir + "/linked_driver_config.json";
      return write_file(target, settings) && ::symlink(target.c_str(), path.c_str()) == 0;
    }
    case RefusedConfigKind::kTooLarge: {
      std::string text = settings;
      text.resize(kel::driver::kDriverConfigMaxBytes + 1, ' ');
      return write_file(path, text);
    }
    case RefusedConfigKind::kFolder: return ::mkdir(path.c_str(), 0755) == 0;
    case RefusedConfigKind::kFifo: return ::mkfifo(path.c_str(), 0644) == 0;
    case RefusedConfigKind::kNoReadPermission: return write_file(path, settings) && ::chmod(path.c_str(), 0200) == 0;
    case RefusedConfigKind::kCutOff: return write_file(path, settings.substr(0, settings.find("\"stagebox_ip\"")));
    case RefusedConfigKind::kBinary: return write_file(path, settings + std::string(4, '\0'));
  }
  return false;
}

// What lies at path: its kind, mode and bytes (for a link, where it points and the bytes there).
inline std::string config_path_snapshot(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return "missing";
  std::string out = "mode " + std::to_string(st.st_mode) + " size " + std::to_string(st.st_size) + ": ";
  if (S_ISLNK(st.st_mode)) {
    char target[4096];
    const ssize_t n = ::readlink(path.c_str(), target, sizeof(target));
    out += "-> " + std::string(target, n > 0 ? size_t(n) : 0) + ": " + read_file(path);
  } else if (S_ISREG(st.st_mode)) {
    const mode_t mode = st.st_mode & 07777;
    ::chmod(path.c_str(), mode | 0400);
    out += read_file(path);
    ::chmod(path.c_str(), mode);
  }
  return out;
}

// Removes what make_refused_config put at path.
inline void remove_refused_config(const std::string& path) {
  if (::rmdir(path.c_str()) != 0) ::unlink(path.c_str());
}

}  // namespace kel::test
