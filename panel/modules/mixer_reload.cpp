#include "panel/modules/mixer_reload.h"

#include "panel/modules/mixer_server_client.h"

namespace kel::driver::modules {

std::string reload_mixer_modules(const std::function<std::string()>& reload_modules,
                                 std::chrono::milliseconds connect_deadline) {
  if (reload_modules) return reload_modules();
  const auto deadline = std::chrono::steady_clock::now() + connect_deadline;
  for (;;) {
    bool connected = false;
    bool timed_out = false;
    int status = 0;
    std::string body;
    const bool answered = mixer_server_request("POST", kMixerReloadPath, "", connected, status, body, &timed_out);
    if (connected) return answered && status == 200 ? std::string() : std::string(kMixerReloadFailed);
    // A connection that never went out (refused, or no socket) means there is no server to reload.
    if (!timed_out) return {};
    if (std::chrono::steady_clock::now() >= deadline) return kMixerReloadUnanswered;
  }
}

}  // namespace kel::driver::modules
