#include "panel/flash/box_ssh_argv.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "common/fs/safe_file.h"
#include "panel/flash/flash_state.h"
#include "platform/paths.h"

namespace kel::driver::flash {
namespace {

std::string home_dir() {
  const char* home = std::getenv("HOME");
  if (home && *home) return home;
  const passwd* pw = ::getpwuid(::getuid());
  return pw && pw->pw_dir ? pw->pw_dir : "";
}

// Makes the known-hosts file (and its folder) when missing, mode 0600; false with the reason when
// it cannot be made or something other than a regular file stands there. A file already in place
// is never opened for writing, so the keys of known boxes stay usable on a full or read-only disk.
bool ensure_known_hosts(const std::string& path, std::string* why) {
  struct stat existing {};
  if (::lstat(path.c_str(), &existing) == 0 && S_ISREG(existing.st_mode) && (existing.st_mode & 0777) == 0600)
    return true;
  const size_t slash = path.rfind('/');
  if (slash != std::string::npos && slash > 0 && !kel::fs::make_directories(path.substr(0, slash), 0700, why))
    return false;
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK, 0600);
  if (fd < 0) {
    if (why) *why = std::strerror(errno);
    return false;
  }
  struct stat st {};
  bool ok = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
  if (!ok && why) *why = "не обычный файл";
  if (ok && (st.st_mode & 0777) != 0600 && ::fchmod(fd, 0600) != 0) {
    if (why) *why = std::strerror(errno);
    ok = false;
  }
  ::close(fd);
  return ok;
}

}  // namespace

std::string box_known_hosts_path() {
  const std::string home = home_dir();
  return platform::paths::user_support_dir(home) + "/box_known_hosts";
}

std::string ssh_quoted_file_option(const std::string& path) {
  if (path.find("${") != std::string::npos) return {};
  std::string out = "\"";
  for (const char c : path) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) return {};
    if (c == '%') out += '%';  // ssh reads %x as a token in file names; %% is a percent sign
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

std::vector<std::string> box_ssh_argv(const std::string& ip, const std::string& command, std::string* error) {
  Platform platform;
  {
    FlashState& s = flash_state();
    std::lock_guard<std::mutex> lock(s.mutex);
    platform = s.platform;
  }
  if (platform.ssh_path.empty()) {
    if (error) *error = "в системе нет клиента ssh (Windows: «Параметры → Приложения → Дополнительные компоненты → Клиент OpenSSH»)";
    return {};
  }
  const std::string key = platform.update_key_path ? platform.update_key_path() : std::string();
  if (key.empty()) {
    if (error) *error = "в установке панели нет ключа обновления коробки — переустановите драйвер";
    return {};
  }
  // The client drops a -i file it cannot find under its literal name and reads %x in it as a token
  // when it loads it, so a key path with a percent sign can never reach it.
  if (key.find('%') != std::string::npos) {
    if (error) *error = "путь ключа обновления коробки «" + key + "» содержит знак %, клиент ssh его не примет";
    return {};
  }
  const std::string known_hosts = box_known_hosts_path();
  const std::string quoted = ssh_quoted_file_option(known_hosts);
  std::string why = "путь не передать клиенту ssh";
  if (quoted.empty() || !ensure_known_hosts(known_hosts, &why)) {
    if (error) *error = "не удалось подготовить файл ключей коробок «" + known_hosts + "»: " + why;
    return {};
  }
  return {platform.ssh_path,
          "-i",
          key,
          "-o",
          "BatchMode=yes",
          "-o",
          "IdentitiesOnly=yes",
          "-o",
          "PreferredAuthentications=publickey",
          "-o",
          "StrictHostKeyChecking=accept-new",
          "-o",
          "UserKnownHostsFile=" + quoted,
          "-o",
          "ConnectTimeout=6",
          "-o",
          "LogLevel=ERROR",
          "root@" + ip,
          command};
}

}  // namespace kel::driver::flash
