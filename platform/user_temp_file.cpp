/*
 * Draws a random name and lets open() itself decide whether it is free, so there is no gap between
 * a check and the creation. A taken name leads to a new draw, up to 16 times; a different error
 * ends the attempt at once.
 */
#include "platform/user_temp_file.h"

#include <errno.h>
#include <fcntl.h>

#include <cstdint>
#include <cstring>

#include "platform/paths.h"
#include "platform/random_bytes.h"

namespace kel::platform {

int create_user_temp_file(const std::string& stem, const std::string& suffix, std::string* path,
                          std::string* error) {
  std::string why;
  const std::string dir = paths::user_temp_dir(&why);
  if (dir.empty()) {
    if (error) *error = why;
    return -1;
  }
  static const char kDigits[] = "0123456789abcdef";
  for (int attempt = 0; attempt < 16; ++attempt) {
    uint8_t bytes[8];
    if (!random_bytes(bytes, sizeof bytes)) {
      if (error) *error = "no random source";
      return -1;
    }
    std::string name = dir + "/" + stem;
    for (uint8_t b : bytes) {
      // High half first: byte 0x3f adds "3f", so the random part is 16 characters long.
      name += kDigits[b >> 4];
      name += kDigits[b & 15];
    }
    name += suffix;
    const int fd = ::open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd >= 0) {
      if (path) *path = name;
      return fd;
    }
    if (errno != EEXIST) {
      if (error) *error = name + ": " + std::strerror(errno);
      return -1;
    }
  }
  if (error) *error = "no free temporary name in " + dir;
  return -1;
}

}  // namespace kel::platform
