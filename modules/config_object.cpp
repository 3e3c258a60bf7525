/*
 * Normalises configuration text and reads it from disk under a size limit; reading does not check
 * that the bytes are JSON.
 */
#include "modules/config_object.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

namespace kel::modules {

bool compact_config_object(std::string_view text, std::string& out) {
  try {
    // With exceptions off, a syntax error gives a discarded value, which fails the object test
    // below.
    const nlohmann::json value = nlohmann::json::parse(text.begin(), text.end(), nullptr, false, false);
    if (!value.is_object()) return false;
    out = value.dump();
    return true;
  } catch (const std::exception&) {
    return false;
  }
}

ConfigFileRead read_config_file(const std::string& path, std::string& text) {
  // O_NONBLOCK keeps the open from hanging on a FIFO without a writer; the fstat check then
  // refuses it.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return ConfigFileRead::cannot_open;
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return ConfigFileRead::cannot_open;
  }
  // The spare byte tells a full file from an oversized one: 16384 bytes pass, 16385 do not.
  std::string bytes(kMaxConfigBytes + 1, '\0');
  size_t have = 0;
  while (have < bytes.size()) {
    const ssize_t n = ::read(fd, bytes.data() + have, bytes.size() - have);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      ::close(fd);
      return ConfigFileRead::cannot_open;
    }
    if (n == 0) break;
    have += size_t(n);
  }
  ::close(fd);
  if (have > kMaxConfigBytes) return ConfigFileRead::too_large;
  bytes.resize(have);
  text = std::move(bytes);
  return ConfigFileRead::ok;
}

}  // namespace kel::modules
