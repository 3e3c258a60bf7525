#pragma once
// The configuration grant behind POST /api/panel/grant_config: after an administrator's approval
// the system-wide driver configuration file belongs to the user who runs the panel.
#include <cstdint>
#include <functional>
#include <string>

#include "platform/admin_prompt.h"

namespace kel::driver {

// How the grant reaches the system; default_grant_access() gives pkexec and kel-grant-config.
struct GrantAccess {
  std::function<platform::AdminPromptResult()> prompt;  // asks and runs the privileged program
  std::string config_path;                              // the file that must be writable afterwards
};

// pkexec running kel-grant-config from beside the panel's executable, for the system's file.
GrantAccess default_grant_access(const std::string& executable_dir);

// The port the own-origin test expects; set once at server start (6001 until then).
void set_panel_grant_port(uint16_t port);
uint16_t panel_grant_port();

// The reply body for one grant request (the whole request text).
std::string panel_grant_config(const std::string& request, const GrantAccess& access);

}  // namespace kel::driver
