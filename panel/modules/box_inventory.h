#pragma once
// A box's module inventory as its module-list command reports it.
#include <map>
#include <string>

#include <nlohmann/json.hpp>

#include "panel/modules/box_command_result.h"

namespace kel::driver::modules {

inline constexpr char kBoxRefused[] = "коробка отказала";

// One module as the box reports it; texts verbatim from the reply.
struct BoxModule {
  std::string version;
  std::string previous_version;   // the version kept on the box for a rollback
  std::string name;
  std::string default_mode;
  nlohmann::json modes;           // the reported non-empty "modes" array; null otherwise
  nlohmann::json runtime;         // the reported "runtime" array (even empty); null otherwise
  nlohmann::json config;          // "config" without _disabled_reason and _user_disabled; null when nothing is left
  nlohmann::json raw_config;      // "config" as received; null when absent or not an object
  bool has_mixer_parts = false;
  bool enabled = true;            // false also when raw_config holds _user_disabled true
  bool ok = true;                 // the box considers the module valid
  std::string reason;
  std::string reason_code;
};

struct BoxInventory {
  std::string ip;
  std::string state;    // "ok", "unreachable" or "unsupported"
  std::string detail;   // empty when state is "ok"
  std::string sdk;      // the box's module SDK version text
  std::string platform; // the box's platform tag
  std::map<std::string, BoxModule> modules;  // by id; empty unless state is "ok"
};

// The inventory of the box at ip from the result of its module-list command. A member of the
// wrong JSON type reads as absent and takes its default, so one odd module cannot spoil the rest.
BoxInventory inventory_from_result(const std::string& ip, const BoxCommandResult& result);

}  // namespace kel::driver::modules
