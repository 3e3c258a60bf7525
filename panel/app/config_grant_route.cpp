/*
 * Handles a page's request to make the driver configuration writable through an administrator
 * prompt. The request must be a POST from the panel's own page, then the prompt runs, and finally
 * the file itself is tested. The expected port is shared through an atomic, so server start can
 * set it while request threads read it.
 */
#include "panel/app/config_grant_route.h"

#include <unistd.h>

#include <atomic>
#include <chrono>

#include "panel/app/own_page_check.h"
#include "panel/sources/panel_error_json.h"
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
    // Looked up at each prompt, with the usual path as fallback.
    const std::string pkexec = platform::find_pkexec();
    return platform::run_admin_prompt(pkexec.empty() ? "/usr/bin/pkexec" : pkexec, program, std::chrono::minutes(5));
  };
  access.config_path = platform::granted_config_path();
  return access;
}

void set_panel_grant_port(uint16_t port) { g_grant_port.store(port, std::memory_order_release); }

uint16_t panel_grant_port() { return g_grant_port.load(std::memory_order_acquire); }

std::string panel_grant_config(const std::string& request, const GrantAccess& access) {
  const auto refused = [](std::string_view code, std::string_view detail = "") {
    return panel_error_json(code, detail, kServerApiErrors);
  };
  // Case-sensitive, and a request shorter than five characters simply compares unequal.
  if (request.compare(0, 5, "POST ") != 0) return refused("bad_request");
  if (!panel_request_is_own(request, panel_grant_port())) return refused("forbidden");
  const platform::AdminPromptResult r =
      access.prompt ? access.prompt() : platform::AdminPromptResult{false, false, false, "no administrator prompt"};
  // A failure always names its detail, empty or not.
  auto failed = [](const std::string& detail) { return panel_error_json("grant_failed", detail, kPanelApiErrors); };
  // Tested before succeeded, so a dismissed prompt gets its own code instead of grant_failed.
  if (r.cancelled) return refused("grant_cancelled");
  if (!r.succeeded) return failed(r.text);
  // A successful prompt is not enough: the reply is ok only if this process's user can now write
  // the file.
  if (::access(access.config_path.c_str(), W_OK) != 0) return failed(access.config_path);
  return "{\"ok\":true}";
}

}  // namespace kel::driver
