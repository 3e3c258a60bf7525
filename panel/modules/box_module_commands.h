#pragma once
// Module commands run on a box over ssh.
#include <string>

#include <nlohmann/json.hpp>

#include "panel/modules/box_command_result.h"
#include "panel/modules/box_inventory.h"
#include "panel/modules/module_platform.h"

namespace kel::driver::modules {

// Runs the remote command on the box at ip with stdin_path as its input (none when empty).
BoxCommandResult run_box_command(const Platform& platform, const std::string& ip, const std::string& command,
                                 const std::string& stdin_path);
// The module inventory of the box at ip.
BoxInventory query_box_modules(const Platform& platform, const std::string& ip);
// Sends a module's configuration to the box; true only when the box accepted it.
bool push_peer_config(const Platform& platform, const std::string& ip, const std::string& id,
                      const nlohmann::json& config);

}  // namespace kel::driver::modules
