#pragma once
// The receive-depth tuning file (/tmp/kel_rx_depth): lines of a key and an unsigned decimal that
// tune the network bridge's receive depths and its threads' real-time budget.
#include <cstddef>
#include <string>
#include <string_view>

namespace kel::driver {

class DriverLog;

// The largest tuning file that is read; a larger one is ignored.
inline constexpr size_t kRxDepthFileMaxBytes = 64 * 1024;

// The tuning file's path: "kel_rx_depth" in the product's temporary folder.
std::string rx_depth_file_path();

// The value of key in the text of a tuning file: pairs of a word (at most 63 characters) and an
// unsigned decimal are read until one fails to parse; the last pair whose word is key and whose
// number lies in 1..999999 wins. fallback when there is none.
int parse_rx_depth_value(std::string_view text, std::string_view key, int fallback);

// The value of key in the tuning file at path (never through a symbolic link, regular files of at
// most 64 KiB, never blocking on a FIFO); fallback when the file is missing or has no valid pair.
// A file that exists but cannot be used is ignored with one line in log.
int read_rx_depth_value(DriverLog& log, const char* key, int fallback, const std::string& path);
// The same for the default path.
int read_rx_depth_value(DriverLog& log, const char* key, int fallback);

}  // namespace kel::driver
