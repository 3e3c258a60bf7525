#pragma once
// Module commands on a box over ssh: one remote command per call, an optional file as its
// standard input, and the box's one-line JSON answer read from a private output file.
#include <chrono>
#include <string>

#include <nlohmann/json.hpp>

#include "panel/modules/box_command_result.h"
#include "panel/modules/box_inventory.h"
#include "panel/modules/module_platform.h"

namespace kel::driver::modules {

// Time limits of the box module commands: list, configuration and actions; a package install; a
// configuration read on the panel server's thread.
inline constexpr std::chrono::milliseconds kBoxModuleCommandLimit{std::chrono::seconds(60)};
inline constexpr std::chrono::milliseconds kBoxModuleInstallLimit{std::chrono::minutes(30)};
inline constexpr std::chrono::milliseconds kBoxConfigReadLimit{std::chrono::seconds(10)};
// At most this much of a command's output (its end) is read.
inline constexpr size_t kBoxOutputReadBytes = 8u << 20;

// Runs command on the box at ip through the table's runner (within time_limit when it has
// run_within), stdin_path (empty: none) as its standard input, its output in a file of its own
// created in the table's temporary folder and removed after reading. Never throws.
BoxCommandResult run_box_command(const Platform& platform, const std::string& ip, const std::string& command,
                                 const std::string& stdin_path,
                                 std::chrono::milliseconds time_limit = kBoxModuleCommandLimit);

// The box's module inventory from its module-list command.
BoxInventory query_box_modules(const Platform& platform, const std::string& ip);

// Sends one module configuration with module-config-set; true only when the box answered "ok" true.
bool push_peer_config(const Platform& platform, const std::string& ip, const std::string& id,
                      const nlohmann::json& config);

// The folder for the module code's temporary files: the table's, else the system's.
std::string module_temp_dir(const Platform& platform);

}  // namespace kel::driver::modules
