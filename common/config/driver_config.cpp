/*
 * Chooses which settings file applies and turns its text into a DriverConfig and back. Loading for
 * use tolerates problems and falls back to defaults, while loading for an update refuses a file it
 * could not read whole, because the save that follows replaces its content. update_driver_config
 * runs that strict load, the caller's change and the save under one mutex. Both loaders report
 * refused files through the same atomic sink.
 */
#include "common/config/driver_config.h"

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <mutex>

#include "common/config/config_scanner.h"
#include "common/fs/safe_file.h"
#include "platform/paths.h"

namespace kel::driver {
namespace {

constexpr const char* kFileName = "/driver_config.json";
constexpr const char* kRetiredDefaultStageboxIp = "192.168.10.50";

// Reader, writer and the escaping in quoted share these names. A new key must also join the list
// in quoted, or a value ending in its name could be scanned as the key.
constexpr std::string_view kChannelCount = "channel_count";
constexpr std::string_view kMtu = "mtu";
constexpr std::string_view kJitterDepth = "jitter_depth";
constexpr std::string_view kServerIp = "server_ip";
constexpr std::string_view kStageboxIp = "stagebox_ip";
constexpr std::string_view kStageboxInterface = "stagebox_interface";
constexpr std::string_view kStageboxNode = "stagebox_node";

// Each reader loads the pointer once into a local and tests that copy, so a concurrent switch to
// null cannot fall between the test and the call.
std::atomic<DriverConfigRefusalSink> g_refusal_sink{nullptr};

std::string system_file() { return platform::paths::system_support_dir() + kFileName; }

std::string quoted(std::string_view value) {
  std::string out = "\"";
  out += escape_config_string(
      value, {kChannelCount, kMtu, kJitterDepth, kServerIp, kStageboxIp, kStageboxInterface, kStageboxNode});
  out += '"';
  return out;
}

}  // namespace

DriverConfigRefusalSink set_driver_config_refusal_sink(DriverConfigRefusalSink sink) {
  return g_refusal_sink.exchange(sink, std::memory_order_acq_rel);
}

bool is_unusable_home(const char* home) {
  if (home == nullptr || *home == '\0') return true;
  return std::strcmp(home, "/") == 0 || std::strcmp(home, "/var/empty") == 0 || std::strcmp(home, "/dev/null") == 0;
}

std::string driver_config_path() {
  const char* home = std::getenv("HOME");
  if (is_unusable_home(home)) return system_file();
  return platform::paths::user_support_dir(home) + kFileName;
}

std::string system_driver_config_path() { return system_file(); }

// The per-user file comes first and therefore wins. With an unusable HOME both paths are the
// system file, and the list has one entry.
std::vector<std::string> driver_config_candidates() {
  std::vector<std::string> candidates{driver_config_path()};
  std::string system = system_file();
  if (system != candidates.front()) candidates.push_back(std::move(system));
  return candidates;
}

DriverConfig parse_driver_config_text(std::string_view text) {
  DriverConfig config;
  // A missing number scans as 0, which no test below accepts, so the default stays. An unsupported
  // 96 likewise leaves 80 channels. The scanner stops above 100000, so a long digit run cannot
  // wrap round to an accepted value.
  const int channels = scan_config_int(text, kChannelCount);
  if (channels == 64 || channels == 80 || channels == 128 || channels == 256) config.channel_count = channels;
  const int mtu = scan_config_int(text, kMtu);
  if (mtu == 9000 || mtu == 1500) config.mtu = mtu;
  const int depth = scan_config_int(text, kJitterDepth);
  if (depth >= 1 && depth <= 16) config.jitter_depth = depth;
  if (std::string v = scan_config_string(text, kServerIp); !v.empty()) config.server_ip = std::move(v);
  if (std::string v = scan_config_string(text, kStageboxIp); !v.empty()) config.stagebox_ip = std::move(v);
  // Runs after the file's value is taken, so a stored copy of this address also becomes "auto".
  if (config.stagebox_ip == kRetiredDefaultStageboxIp) config.stagebox_ip = "auto";
  // Empty is already the default of these two, so a missing key and an empty value need no
  // separate test.
  config.stagebox_interface = scan_config_string(text, kStageboxInterface);
  config.stagebox_node = scan_config_string(text, kStageboxNode);
  return config;
}

// Values are written without a range check; the parser filters them on the next load. A negative
// number is printed as unsigned: -1 becomes 4294967295, scans as 429496 and is rejected, leaving
// the default.
std::string format_driver_config_text(const DriverConfig& config) {
  std::string text = "{\n";
  text += "  \"channel_count\": " + std::to_string(uint32_t(config.channel_count)) + ",\n";
  text += "  \"mtu\": " + std::to_string(uint32_t(config.mtu)) + ",\n";
  text += "  \"jitter_depth\": " + std::to_string(uint32_t(config.jitter_depth)) + ",\n";
  text += "  \"server_ip\": " + quoted(config.server_ip) + ",\n";
  text += "  \"stagebox_ip\": " + quoted(config.stagebox_ip) + ",\n";
  text += "  \"stagebox_interface\": " + quoted(config.stagebox_interface) + ",\n";
  text += "  \"stagebox_node\": " + quoted(config.stagebox_node) + "\n";
  text += "}\n";
  return text;
}

DriverConfig load_driver_config(const std::string& path) try {
  std::vector<std::string> candidates;
  if (path.empty())
    candidates = driver_config_candidates();
  else
    candidates.push_back(path);
  std::string text;
  std::string why;
  for (const auto& candidate : candidates) {
    const fs::ReadStatus status = fs::read_regular_file(candidate, kDriverConfigMaxBytes, text, &why);
    // The reason text, not the status alone, decides whether the sink is told, so a file that is
    // merely absent goes unreported.
    if (status != fs::ReadStatus::kOk && !why.empty()) {
      if (DriverConfigRefusalSink sink = g_refusal_sink.load(std::memory_order_acquire)) sink(candidate, why);
    }
    // Only a file that did not open lets the search go on. One that opened but failed to read ends
    // it with defaults, so the system file does not stand in for a bad per-user file.
    if (status == fs::ReadStatus::kNotOpened) continue;
    if (status != fs::ReadStatus::kOk) return DriverConfig{};
    // The first readable file supplies all settings; candidates are not merged.
    return parse_driver_config_text(text);
  }
  return DriverConfig{};
} catch (const std::exception&) {
  return DriverConfig{};
}

// Only the two ends are checked, not the syntax between them. A text cut off after "mtu": 9000,
// ends in a comma and is refused; otherwise the update would save defaults for the keys that were
// lost.
bool driver_config_text_is_whole(std::string_view text, std::string* why) {
  const auto refuse = [why](const char* what) {
    if (why) *why = what;
    return false;
  };
  if (text.find('\0') != std::string_view::npos) return refuse("not a text file");
  const size_t first = text.find_first_not_of(" \t\r\n");
  if (first == std::string_view::npos) return true;
  const size_t last = text.find_last_not_of(" \t\r\n");
  if (text[first] != '{' || text[last] != '}') return refuse("not a whole settings object");
  return true;
}

// *config is assigned only on success. With an empty path the system file may supply the settings
// although the save goes to driver_config_path(), so a first per-user file starts from the
// system's values.
bool load_driver_config_for_update(const std::string& path, DriverConfig* config, std::string* why) try {
  std::vector<std::string> candidates;
  if (path.empty())
    candidates = driver_config_candidates();
  else
    candidates.push_back(path);
  std::string text, refused;
  for (const auto& candidate : candidates) {
    const fs::ReadStatus status = fs::read_regular_file(candidate, kDriverConfigMaxBytes, text, &refused);
    // Stricter than load_driver_config: a file that did not open but left a reason stops the
    // update instead of passing to the next candidate.
    if (status == fs::ReadStatus::kNotOpened && refused.empty()) continue;  // nothing there
    if (status == fs::ReadStatus::kOk && !driver_config_text_is_whole(text, &refused)) {
      if (DriverConfigRefusalSink sink = g_refusal_sink.load(std::memory_order_acquire)) sink(candidate, refused);
    } else if (status != fs::ReadStatus::kOk) {
      if (DriverConfigRefusalSink sink = g_refusal_sink.load(std::memory_order_acquire)) sink(candidate, refused);
    } else {
      *config = parse_driver_config_text(text);
      return true;
    }
    // The sink gets path and reason separately; the caller gets them joined in one text.
    if (why) *why = candidate + ": " + refused;
    return false;
  }
  *config = DriverConfig{};
  return true;
} catch (const std::exception& e) {
  if (why) *why = e.what();
  return false;
}

DriverConfigUpdate update_driver_config(const std::string& path, const std::function<bool(DriverConfig&)>& change,
                                        std::string* error) try {
  // Writers in this process take turns, so no update is lost between another's read and save.
  static std::mutex writers;
  // Held from the read through the save. The mutex is not recursive, so change must not call
  // update_driver_config itself. Other processes are not held back by it.
  std::lock_guard<std::mutex> turn(writers);
  DriverConfig config;
  if (!load_driver_config_for_update(path, &config, error)) return DriverConfigUpdate::kRefused;
  if (!change(config)) return DriverConfigUpdate::kDone;
  return save_driver_config(config, path, error) ? DriverConfigUpdate::kDone : DriverConfigUpdate::kNotWritten;
} catch (const std::exception& e) {
  // Exceptions thrown by change also end here and are reported as kNotWritten.
  if (error) *error = e.what();
  return DriverConfigUpdate::kNotWritten;
}

bool save_driver_config(const DriverConfig& config, const std::string& path, std::string* error) try {
  const std::string target = path.empty() ? driver_config_path() : path;
  if (target.empty()) {
    if (error) *error = "no path for driver_config.json";
    return false;
  }
  // A target directly under "/" or without a slash has no folder to create, hence the test for
  // slash > 0.
  const size_t slash = target.rfind('/');
  if (slash != std::string::npos && slash > 0 && !fs::make_directories(target.substr(0, slash), 0755, error))
    return false;
  const std::string text = format_driver_config_text(config);
  // A user-owned file in a folder only root may write (what the configuration grant makes) can
  // only be rewritten in place: no temporary file can be made beside it.
  const std::string dir = slash == std::string::npos ? "." : (slash == 0 ? "/" : target.substr(0, slash));
  struct stat st {};
  // lstat does not follow links, so a symbolic link never counts as the regular file that may be
  // rewritten in place.
  if (::access(dir.c_str(), W_OK | X_OK) != 0 && ::lstat(target.c_str(), &st) == 0 && S_ISREG(st.st_mode))
    return fs::write_file_in_place(target, text, error, ' ');
  return fs::write_file_atomically(target, text, error);
} catch (const std::exception& e) {
  if (error) *error = e.what();
  return false;
}

}  // namespace kel::driver
