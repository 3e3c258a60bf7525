/*
 * Looks up one number in a small text file of word and value pairs, and gives the caller's
 * fallback whenever the file or the value cannot be used.
 */
#include "driver/bridge/rx_depth_file.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

#include <unistd.h>

#include "common/fs/safe_file.h"
#include "driver/core/driver_log.h"
#include "platform/paths.h"

namespace kel::driver {

std::string rx_depth_file_path() { return platform::paths::tmp_file("kel_rx_depth"); }

int parse_rx_depth_value(std::string_view text, std::string_view key, int fallback) {
  // sscanf needs a terminated text; the file is at most 64 KiB.
  std::string copy(text);
  const char* p = copy.c_str();
  int result = fallback;
  for (;;) {
    char word[64];
    unsigned long value = 0;
    int consumed = 0;
    // The width 63 leaves room for the terminator. The first pair that does not parse ends the
    // scan, so later pairs are not seen.
    if (std::sscanf(p, "%63s %lu%n", word, &value, &consumed) != 2) break;
    p += consumed;
    // The last value in range wins: 128, 0, 256 for one key gives 256, as 0 is passed over.
    if (key == word && value >= 1 && value <= 999999) result = int(value);
  }
  return result;
}

int read_rx_depth_value(DriverLog& log, const char* key, int fallback, const std::string& path) {
  std::string text;
  std::string reason;
  // Anyone can put a file in the shared temporary folder: only the running user's or root's counts.
  const fs::ReadStatus status = fs::read_trusted_file(path, kRxDepthFileMaxBytes, ::geteuid(), text, &reason);
  if (status == fs::ReadStatus::kOk) return parse_rx_depth_value(text, key == nullptr ? "" : key, fallback);
  if (status == fs::ReadStatus::kNotOpened && reason.empty()) return fallback;  // no file
  // These texts must match the wording of the reasons read_trusted_file reports; a kNotOpened with
  // another reason is logged as not a regular file.
  const bool untrusted = reason.rfind("owned by", 0) == 0 || reason == "writable by group or others";
  const char* why = status == fs::ReadStatus::kTooLarge    ? "larger than 64 KiB"
                    : status == fs::ReadStatus::kReadError ? "read error"
                    : untrusted                            ? reason.c_str()
                                                           : "not a regular file";
  log.logf("[KelvaneBridge] %s ignored: %s", path.c_str(), why);
  return fallback;
}

int read_rx_depth_value(DriverLog& log, const char* key, int fallback) {
  return read_rx_depth_value(log, key, fallback, rx_depth_file_path());
}

}  // namespace kel::driver
