#include "platform/paths.h"

#include <cstdlib>

namespace kel::platform::paths {
namespace {
std::string env_or(const char* name, const char* fallback) {
  const char* v = std::getenv(name);
  return (v && *v) ? std::string(v) : std::string(fallback);
}
}  // namespace

std::string system_root() { return env_or("KEL_SYSTEM_ROOT", ""); }

std::string tmp_dir() { return env_or("KEL_TMP_DIR", "/tmp"); }

std::string tmp_file(const std::string& name) { return tmp_dir() + "/" + name; }

std::string user_support_dir(const std::string& home) {
  const char* xdg = std::getenv("XDG_CONFIG_HOME");
  if (xdg && *xdg == '/') return std::string(xdg) + "/KelvaneAudio";
  return home + "/.config/KelvaneAudio";
}

std::string system_support_dir() { return system_root() + "/etc/KelvaneAudio"; }

std::string users_root() { return system_root() + "/home"; }

std::string desktop_subdir() { return "/Desktop/KelvaneAudio"; }

std::string system_logs_dir() { return system_root() + "/var/log"; }

std::vector<std::string> volume_roots() {
  const std::string root = system_root();
  const std::string user = env_or("USER", "root");
  return {root + "/media/" + user, root + "/run/media/" + user, root + "/mnt"};
}

}  // namespace kel::platform::paths
