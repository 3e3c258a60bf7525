#pragma once
// Asking the local mixer server to load its modules again after the store changed.
#include <functional>
#include <string>

namespace kel::driver::modules {

inline constexpr char kMixerReloadFailed[] = "сервер микшера вернул ошибку при перезагрузке модулей";

// Calls the hook when it is set, else POSTs the reload route; the outcome text, empty when the
// reload was done or no mixer server listens, the hook's text or the reload failure text otherwise.
std::string reload_mixer_modules(const std::function<std::string()>& reload_modules);

}  // namespace kel::driver::modules
