/*
 * Reads and writes the marker that records a finished first run, in a user or a system location.
 * Reading accepts either marker, while writing picks one target and falls back to the system path.
 */
#include "panel/app/first_run_marker.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>

#include "common/fs/safe_file.h"
#include "platform/paths.h"

namespace kel::driver {
namespace {

constexpr char kMarkerName[] = "/panel_first_run.json";
constexpr size_t kMarkerMaxBytes = 64 * 1024;

std::string home() {
  const char* h = std::getenv("HOME");
  return h == nullptr ? std::string() : std::string(h);
}

// Only ENOENT counts as absent; another stat failure, such as a denied folder, still counts as
// existing.
bool exists(const std::string& path) {
  struct stat st {};
  return !path.empty() && (::stat(path.c_str(), &st) == 0 || errno != ENOENT);
}

bool marker_says_done(const std::string& path) {
  std::string text;
  if (path.empty() || fs::read_regular_file(path, kMarkerMaxBytes, text) != fs::ReadStatus::kOk) return false;
  // A plain text search, not a JSON parse, so other spacing around the colon does not match.
  return text.find("\"first_run_done\":true") != std::string::npos ||
         text.find("\"first_run_done\": true") != std::string::npos;
}

bool write_marker(const std::string& path) {
  const size_t slash = path.rfind('/');
  if (slash != std::string::npos && slash > 0) fs::make_directories(path.substr(0, slash), 0755, nullptr);
  return fs::write_file_atomically(path, kFirstRunMarkerText, nullptr);
}

}  // namespace

std::string user_first_run_marker_path() {
  const std::string h = home();
  return h.empty() ? std::string() : platform::paths::user_support_dir(h) + kMarkerName;
}

std::string system_first_run_marker_path() { return platform::paths::system_support_dir() + kMarkerName; }

bool first_run_done() {
  return marker_says_done(user_first_run_marker_path()) || marker_says_done(system_first_run_marker_path());
}

bool write_first_run_marker() {
  const std::string user = user_first_run_marker_path();
  const std::string system = system_first_run_marker_path();
  std::string chosen = user;
  // With a home but no user marker, an existing system marker is rewritten rather than a second
  // one created.
  if (user.empty() || !exists(user)) chosen = (exists(system) || user.empty()) ? system : user;
  if (write_marker(chosen)) return true;
  // When the system path was the one that failed, there is nothing further to try.
  return chosen != system && write_marker(system);
}

}  // namespace kel::driver
