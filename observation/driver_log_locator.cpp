/*
 * Lists the places where the plug-in's log may be, then picks one by size and modification time. A
 * path set in the environment wins outright, without a look at the disk. Otherwise list order
 * matters, because it settles ties and the choice among empty files.
 */
#include "observation/driver_log_locator.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <optional>

#include "platform/paths.h"

namespace kel::driver {
namespace {

constexpr const char* kDesktopDriverLogName = "/kelvane_audio_driver.log";

// Unset and empty variables look the same to callers.
std::string nonempty_env(const char* name) {
  const char* value = std::getenv(name);
  return (value && *value) ? std::string(value) : std::string();
}

// A linear search keeps the order of first insertion; the HOME log often turns up again in the
// walk over user folders.
void add_log_candidate(std::vector<std::string>& list, const std::string& path) {
  if (std::find(list.begin(), list.end(), path) == list.end()) list.push_back(path);
}

}  // namespace

std::vector<std::string> driver_log_candidates() {
  std::vector<std::string> list;
  const std::string env_log = nonempty_env("KEL_DRIVER_LOG_FILE");
  if (!env_log.empty()) add_log_candidate(list, env_log);
  const std::string desktop_log = platform::paths::desktop_subdir() + kDesktopDriverLogName;
  const std::string home = nonempty_env("HOME");
  if (!home.empty()) add_log_candidate(list, home + desktop_log);
  const std::string users = platform::paths::users_root();
  // A folder that cannot be opened adds nothing, and the fixed paths below still follow.
  if (DIR* dir = opendir(users.c_str())) {
    while (const dirent* entry = readdir(dir)) {
      const std::string name = entry->d_name;
      // The dot test also drops the "." and ".." entries.
      if (name.empty() || name[0] == '.' || name == "Shared" || name == "Guest") continue;
      add_log_candidate(list, users + "/" + name + desktop_log);
    }
    closedir(dir);
  }
  add_log_candidate(list, platform::paths::tmp_file("KelvaneAudio.log"));
  add_log_candidate(list, platform::paths::tmp_file("KelvaneAudio_" + std::to_string(getuid()) + ".log"));
  add_log_candidate(list, platform::paths::system_logs_dir() + "/KelvaneAudio/KelvaneAudio.log");
  return list;
}

std::string find_driver_log() {
  const std::string env_log = nonempty_env("KEL_DRIVER_LOG_FILE");
  if (!env_log.empty()) return env_log;
  const std::vector<std::string> candidates = driver_log_candidates();
  std::optional<std::string> chosen;
  std::optional<timespec> chosen_time;
  for (const std::string& path : candidates) {
    struct stat st {};
    if (stat(path.c_str(), &st) != 0) continue;
    if (st.st_size <= 0) {
      // Kept only as a fallback: chosen_time stays unset, so the next non-empty file replaces it
      // however old it is.
      if (!chosen) chosen = path;
      continue;
    }
    const timespec t = st.st_mtim;
    // Seconds decide first, then nanoseconds. The strict comparison lets the earlier candidate
    // keep its place on equal times.
    const bool later = !chosen_time || t.tv_sec > chosen_time->tv_sec ||
                       (t.tv_sec == chosen_time->tv_sec && t.tv_nsec > chosen_time->tv_nsec);
    if (later) {
      chosen = path;
      chosen_time = t;
    }
  }
  if (chosen) return *chosen;
  if (!candidates.empty()) return candidates.front();
  return platform::paths::tmp_file("KelvaneAudio.log");
}

}  // namespace kel::driver
