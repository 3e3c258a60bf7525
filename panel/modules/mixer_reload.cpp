/*
 * Gets the mixer's modules reloaded, through the caller's hook or else by a POST to the local
 * server. Only a connection attempt that timed out is repeated; a refusal counts as success and an
 * answer settles the outcome.
 */
#include "panel/modules/mixer_reload.h"

#include "panel/modules/mixer_server_client.h"

namespace kel::driver::modules {

namespace {

bool reload_failed(std::string* error, const char* text) {
  if (error) *error = text;
  return false;
}

}  // namespace

bool reload_mixer_modules(const std::function<std::string()>& reload_modules, std::string* error,
                          std::chrono::milliseconds connect_deadline) {
  if (reload_modules) {
    const std::string failure = reload_modules();
    if (failure.empty()) return true;
    if (error) *error = failure;
    return false;
  }
  // The deadline is checked after an attempt, so at least one is made even with a zero limit, and
  // the last may end past it.
  const auto deadline = std::chrono::steady_clock::now() + connect_deadline;
  for (;;) {
    bool connected = false;
    bool timed_out = false;
    int status = 0;
    std::string body;
    const bool answered = mixer_server_request("POST", kMixerReloadPath, "", connected, status, body, &timed_out);
    // Once connected there is no second try, so a request that may have reached the server is not
    // sent twice.
    if (connected) return (answered && status == 200) || reload_failed(error, kMixerReloadFailed);
    // A connection that never went out (refused, or no socket) means there is no server to reload.
    if (!timed_out) return true;
    if (std::chrono::steady_clock::now() >= deadline) return reload_failed(error, kMixerReloadUnanswered);
  }
}

}  // namespace kel::driver::modules
