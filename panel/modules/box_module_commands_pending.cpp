#include "panel/modules/box_module_commands.h"

namespace kel::driver::modules {

// Box module commands are not wired in this build: every box reads as unreachable.
BoxCommandResult run_box_command(const Platform&, const std::string&, const std::string&, const std::string&) {
  BoxCommandResult r;
  r.state = kBoxUnreachable;
  r.detail = "команды модулей коробки недоступны";
  return r;
}

BoxInventory query_box_modules(const Platform& platform, const std::string& ip) {
  const BoxCommandResult r = run_box_command(platform, ip, "module-list", "");
  BoxInventory inv;
  inv.ip = ip;
  inv.state = r.state;
  inv.detail = r.detail;
  return inv;
}

bool push_peer_config(const Platform&, const std::string&, const std::string&, const nlohmann::json&) { return false; }

}  // namespace kel::driver::modules
