#pragma once
// The routes that store the user's choices: the first-run marker, the wired interface for stagebox
// traffic and the box to stream to (both in the system-wide driver configuration).
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "common/discovery/beacon_peer.h"
#include "panel/app/network_adapter_lists.h"

namespace kel::driver {

// Where the routes check that a chosen interface or box exists; empty members take the system's.
struct SettingsSources {
  std::function<std::vector<WiredAdapter>()> wired_adapters;
  std::function<std::vector<BeaconPeer>()> boxes;
};

// True for a text that may reach driver_config.json: at most 128 bytes, without control bytes,
// double quotes or backslashes (the file's writer puts values between quotes as they are).
bool is_safe_config_text(const std::string& value);

// The first_run_done route: {"ok":true}, or write_failed.
std::string panel_first_run_done();
// The set_interface route (query "name"): {"ok":true}, or bad_value, unknown_interface,
// config_unreadable (the file could not be read; the detail says which and why, and the file is
// left as it was) or config_not_writable. An empty or absent name clears the choice.
std::string panel_set_interface(const std::map<std::string, std::string>& query, const SettingsSources& sources = {});
// The set_box route (query "node"): {"ok":true}, or bad_value, unknown_box, config_unreadable or
// config_not_writable. An empty or absent node clears the choice.
std::string panel_set_box(const std::map<std::string, std::string>& query, const SettingsSources& sources = {});

}  // namespace kel::driver
