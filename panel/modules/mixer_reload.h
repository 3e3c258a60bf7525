#pragma once
// Asking the local mixer server to load its modules again after the store changed.
#include <chrono>
#include <functional>
#include <string>

namespace kel::driver::modules {

inline constexpr char kMixerReloadFailed[] = "сервер микшера вернул ошибку при перезагрузке модулей";
inline constexpr char kMixerReloadUnanswered[] = "сервер микшера не принял соединение для перезагрузки модулей";

// How long a reload keeps trying a connection that was not taken in time: a server that listens
// but is slow to accept (a busy machine) is asked again, and only a refusal means none runs.
inline constexpr std::chrono::milliseconds kMixerReloadConnectDeadline{3000};

// Calls the hook when it is set, else POSTs the reload route, trying a connection that was not
// taken in time again until connect_deadline has passed. True when the reload was done or nothing
// listens (the connection is refused); else false with the hook's text, the reload failure text
// when the server answered otherwise, or the unanswered text when no try was taken in time, in
// error. The hook answers its error text, empty when it reloaded.
bool reload_mixer_modules(const std::function<std::string()>& reload_modules, std::string* error,
                          std::chrono::milliseconds connect_deadline = kMixerReloadConnectDeadline);

}  // namespace kel::driver::modules
