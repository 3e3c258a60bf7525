#include "panel/modules/mixer_reload.h"

#include "panel/modules/mixer_server_client.h"

namespace kel::driver::modules {

std::string reload_mixer_modules(const std::function<std::string()>& reload_modules) {
  if (reload_modules) return reload_modules();
  bool connected = false;
  int status = 0;
  std::string body;
  const bool answered = mixer_server_request("POST", kMixerReloadPath, "", connected, status, body);
  if (connected && !(answered && status == 200)) return kMixerReloadFailed;
  return {};
}

}  // namespace kel::driver::modules
