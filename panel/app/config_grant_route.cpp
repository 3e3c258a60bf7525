#include "panel/app/config_grant_route.h"

#include <unistd.h>

#include <atomic>
#include <chrono>

#include "panel/app/own_page_check.h"
#include "common/text/json_escape.h"
#include "platform/config_grant.h"
#include "platform/pkexec.h"

namespace kel::driver {
namespace {

std::atomic<uint16_t> g_grant_port{6001};

}  // namespace

GrantAccess default_grant_access(const std::string& executable_dir) {
  GrantAccess access;
  const std::string program = executable_dir + "/kel-grant-config";
  access.prompt = [program] {
    const std::string pkexec = platform::find_pkexec();
    return platform::run_admin_prompt(pkexec.empty() ? "/usr/bin/pkexec" : pkexec, program, std::chrono::minutes(5));
  };
  access.config_path = platform::granted_config_path();
  return access;
}

void set_panel_grant_port(uint16_t port) { g_grant_port.store(port, std::memory_order_release); }

uint16_t panel_grant_port() { return g_grant_port.load(std::memory_order_acquire); }

std::string panel_grant_config(const std::string& request, const GrantAccess& access) {
  if (request.compare(0, 5, "POST ") != 0) return "{\"ok\":false,\"error\":\"bad_request\"}";
  if (!panel_request_is_own(request, panel_grant_port())) return "{\"ok\":false,\"error\":\"forbidden\"}";
  const platform::AdminPromptResult r =
      access.prompt ? access.prompt() : platform::AdminPromptResult{false, false, false, "no administrator prompt"};
  auto failed = [](const std::string& detail) {
    return "{\"ok\":false,\"error\":\"grant_failed\",\"detail\":\"" + escape_json(detail) + "\"}";
  };
  if (r.cancelled) return "{\"ok\":false,\"error\":\"grant_cancelled\"}";
  if (!r.succeeded) return failed(r.text);
  if (::access(access.config_path.c_str(), W_OK) != 0) return failed(access.config_path);
  return "{\"ok\":true}";
}

}  // namespace kel::driver
