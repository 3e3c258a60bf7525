#pragma once
#include <cstdint>
#include <functional>
#include <string>

namespace kel::driver {

// Body of a detached grant thread: calls hook with the request, writes its result as a 200
// application/json reply on the connection and closes it (500 when the hook throws).
void grant_config_worker(std::function<std::string(const std::string&)> hook, uint64_t connection,
                         std::string request);

}  // namespace kel::driver
