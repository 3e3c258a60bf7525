#pragma once
// driver_config.json: the settings the user chooses in the control panel and the plug-in obeys.
// The plug-in, the panel and the command-line tool read and write the file through this code.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace kel::driver {

struct DriverConfig {
  int32_t channel_count = 80;           // 64, 80, 128 or 256
  int32_t mtu = 1500;                   // 1500 or 9000
  int32_t jitter_depth = 0;             // 1 to 16; 0 is automatic
  std::string server_ip = "auto";       // the mixer server's address; "auto" is the loopback host
  std::string stagebox_ip = "auto";     // the box address to start from; "auto" is none fixed
  std::string stagebox_interface;       // the interface for stagebox traffic; empty is any
  std::string stagebox_node;            // the box's discovery name; empty is automatic choice

  bool operator==(const DriverConfig&) const = default;
};

// The largest file the loader reads; a larger file leaves the defaults.
constexpr size_t kDriverConfigMaxBytes = 64 * 1024;

// Receives the path of a driver_config.json that exists but was refused (a link, not a regular
// file, too large, unreadable) and why; the load then goes on as if the file were missing.
using DriverConfigRefusalSink = void (*)(const std::string& path, const std::string& why);
// Installs where load_driver_config reports refused files (null: nowhere); returns the previous sink.
DriverConfigRefusalSink set_driver_config_refusal_sink(DriverConfigRefusalSink sink);

// True when HOME is absent, empty, "/", "/var/empty" or "/dev/null".
bool is_unusable_home(const char* home);
// The per-user file, or the system file when HOME is unusable.
std::string driver_config_path();
// The system-wide file, the one the plug-in obeys and the panel's settings write.
std::string system_driver_config_path();
// The per-user file, then the system file unless it is the same path.
std::vector<std::string> driver_config_candidates();

// The settings in a file's text; whatever is missing or not accepted keeps its default.
DriverConfig parse_driver_config_text(std::string_view text);
// The file text the writer produces for the settings: nine lines, strings escaped.
std::string format_driver_config_text(const DriverConfig& config);

// The settings in the file at path, or in the first candidate that opens when path is empty;
// never fails: a missing, unreadable, oversized or malformed file gives the defaults.
DriverConfig load_driver_config(const std::string& path);
// True for a text an update may start from: no NUL byte and, unless it is blank, one object
// from its first "{" to its last "}" (a cut-off or foreign file is not); false with why otherwise.
bool driver_config_text_is_whole(std::string_view text, std::string* why = nullptr);
// The settings to start an update of the file save_driver_config(…, path) writes, read from path
// (the candidates in order when empty, as load_driver_config does): false, with why naming the
// file, when a file on the way exists but is refused (a link, not a regular file, too large,
// unreadable) or is not whole, so an update never replaces what it could not read; otherwise true
// with the settings that file gives (the defaults when none exists).
bool load_driver_config_for_update(const std::string& path, DriverConfig* config, std::string* why);
enum class DriverConfigUpdate {
  kDone,        // saved, or nothing to change
  kRefused,     // the file could not be read; left byte for byte as it was
  kNotWritten,  // the save failed; the old file is untouched
};
// The one way every writer changes the file: reads it for an update, applies change and saves the
// result to the same path, unless change returns false (nothing to write: kDone with the file as it
// was); error says why for anything but kDone. Updates in one process take turns.
DriverConfigUpdate update_driver_config(const std::string& path, const std::function<bool(DriverConfig&)>& change,
                                        std::string* error = nullptr);
// Writes the settings to path (driver_config_path() when empty), creating missing folders; false
// with an error text when the file could not be written whole, in which case the old file is untouched.
bool save_driver_config(const DriverConfig& config, const std::string& path, std::string* error = nullptr);

}  // namespace kel::driver
