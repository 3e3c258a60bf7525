/*
 * Checks the user's choice of interface or box and stores it in the system driver configuration.
 * Both setters take the same path: read the query value, check its characters, look it up in the
 * list of what exists now, then hand it to one shared helper that updates the file and maps the
 * outcome to a reply. An empty value skips the lookup, so a choice can be cleared even when no
 * adapter or box is present.
 */
#include "panel/app/settings_routes.h"

#include <algorithm>

#include "common/config/driver_config.h"
#include "panel/app/box_registry.h"
#include "panel/app/first_run_marker.h"
#include "panel/sources/panel_error_json.h"

namespace kel::driver {
namespace {

constexpr char kOk[] = "{\"ok\":true}";
constexpr size_t kMaxValueBytes = 128;

// An absent key and an empty value give the same result, which is why both clear a setting.
std::string value_of(const std::map<std::string, std::string>& query, const char* key) {
  const auto it = query.find(key);
  return it == query.end() ? std::string() : it->second;
}

// Changes one setting in the system file: a file that could not be read is left as it is and the
// reply says why; a file that could not be written is reported as not writable.
std::string store(void (*apply)(DriverConfig&, const std::string&), const std::string& value) {
  // The setters' lambdas are passed as plain function pointers and cannot capture, so the value
  // travels as a separate argument.
  const std::string path = system_driver_config_path();
  std::string why;
  const auto change = [&](DriverConfig& c) {
    apply(c, value);
    return true;
  };
  switch (update_driver_config(path, change, &why)) {
    case DriverConfigUpdate::kDone: return kOk;
    case DriverConfigUpdate::kRefused: return panel_error_json("config_unreadable", why);
    // Leaves the switch for the final return, whose detail is the file's path and not a reason.
    case DriverConfigUpdate::kNotWritten: break;
  }
  return panel_error_json("config_not_writable", path);
}

}  // namespace

bool is_safe_config_text(const std::string& value) {
  return value.size() <= kMaxValueBytes && std::none_of(value.begin(), value.end(), [](char c) {
           // Without the cast, bytes from 0x80 up would be negative where char is signed and would
           // fail the test, refusing names with non-ASCII UTF-8 letters.
           return static_cast<unsigned char>(c) < 0x20 || c == '"' || c == '\\';
         });
}

std::string panel_first_run_done() { return write_first_run_marker() ? kOk : panel_error_json("write_failed", ""); }

std::string panel_set_interface(const std::map<std::string, std::string>& query, const SettingsSources& sources) {
  const std::string name = value_of(query, "name");
  if (!is_safe_config_text(name)) return panel_error_json("bad_value", name);
  if (!name.empty()) {
    // A hook that is set replaces the system's list even when it returns nothing, in which case a
    // non-empty name is unknown.
    const std::vector<WiredAdapter> adapters = sources.wired_adapters ? sources.wired_adapters() : wired_adapters();
    if (std::none_of(adapters.begin(), adapters.end(), [&](const WiredAdapter& a) { return a.name == name; }))
      return panel_error_json("unknown_interface", name);
  }
  return store([](DriverConfig& c, const std::string& v) { c.stagebox_interface = v; }, name);
}

std::string panel_set_box(const std::map<std::string, std::string>& query, const SettingsSources& sources) {
  const std::string node = value_of(query, "node");
  if (!is_safe_config_text(node)) return panel_error_json("bad_value", node);
  if (!node.empty()) {
    const std::vector<BeaconPeer> boxes = sources.boxes ? sources.boxes() : panel_box_snapshot();
    if (std::none_of(boxes.begin(), boxes.end(), [&](const BeaconPeer& p) { return p.name == node; }))
      return panel_error_json("unknown_box", node);
  }
  return store([](DriverConfig& c, const std::string& v) { c.stagebox_node = v; }, node);
}

}  // namespace kel::driver
