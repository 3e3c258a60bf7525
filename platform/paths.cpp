/*
 * Builds the product's paths from the environment, which is read afresh on each call. Only
 * user_temp_dir touches the file system; the other functions just join strings, so their folders
 * may not exist.
 */
#include "platform/paths.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

namespace kel::platform::paths {
namespace {
std::string env_or(const char* name, const char* fallback) {
  const char* v = std::getenv(name);
  // A variable that is set but empty counts as unset.
  return (v && *v) ? std::string(v) : std::string(fallback);
}
}  // namespace

std::string system_root() { return env_or("KEL_SYSTEM_ROOT", ""); }

std::string tmp_dir() { return env_or("KEL_TMP_DIR", "/tmp"); }

std::string tmp_file(const std::string& name) { return tmp_dir() + "/" + name; }

std::string user_support_dir(const std::string& home) {
  const char* xdg = std::getenv("XDG_CONFIG_HOME");
  // A relative value is ignored, since it would depend on the current directory.
  if (xdg && *xdg == '/') return std::string(xdg) + "/KelvaneAudio";
  return home + "/.config/KelvaneAudio";
}

std::string system_support_dir() { return system_root() + "/etc/KelvaneAudio"; }

std::string users_root() { return system_root() + "/home"; }

std::string desktop_subdir() { return "/Desktop/KelvaneAudio"; }

std::string system_logs_dir() { return system_root() + "/var/log"; }

std::string user_temp_dir(std::string* error) {
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  const std::string path = (runtime && *runtime == '/') ? std::string(runtime) + "/KelvaneAudio"
                                                          : tmp_dir() + "/KelvaneAudio-" + std::to_string(::geteuid());
  auto fail = [&](const std::string& why) {
    if (error) *error = path + ": " + why;
    return std::string();
  };
  // An existing entry is accepted here because the checks below decide whether it can be used.
  if (::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) return fail(std::strerror(errno));
  // Judge the folder itself, never what a link in its place points to.
  const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return fail(errno == ELOOP || errno == ENOTDIR ? "not a folder (or a link)" : std::strerror(errno));
  // Owner and mode are read through the open descriptor, so they describe the very folder that was
  // opened.
  struct stat st{};
  const bool stat_ok = ::fstat(fd, &st) == 0;
  ::close(fd);
  if (!stat_ok) return fail(std::strerror(errno));
  if (st.st_uid != ::geteuid()) return fail("belongs to another user");
  // Tests the group and other bits: 0700 leaves 0 and passes, 0750 leaves 050 and fails.
  if ((st.st_mode & 077) != 0) return fail("open to other users");
  if (error) error->clear();
  return path;
}

std::vector<std::string> volume_roots() {
  const std::string root = system_root();
  const std::string user = env_or("USER", "root");
  // With no root prefix and USER unset this gives /media/root, /run/media/root and /mnt.
  return {root + "/media/" + user, root + "/run/media/" + user, root + "/mnt"};
}

}  // namespace kel::platform::paths
