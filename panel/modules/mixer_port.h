#pragma once
// The port of the local mixer server's module endpoints, worked out from the environment at every
// request: 6110, moved by 100 per worktree or port offset, or KEL_HTTP_PORT outright.
#include <cstdint>

namespace kel::driver::modules {

inline constexpr int64_t kMixerModulesBasePort = 6110;

// Reads a decimal integer as C's atol does (leading white space, one sign, digits up to the first
// other character; 0 without digits), saturating instead of overflowing; 0 for a null text.
int64_t read_decimal(const char* text);

// The port from the three variable texts (each may be null): KEL_HTTP_PORT when it lies in
// 1..65535, else 6110 + 100 × N for an offset N ≥ 1 (KEL_WORKTREE_OFFSET when non-empty, else
// KEL_PORT_OFFSET). 0 when the offset moves the port past 65535: nothing may be sent then.
uint16_t mixer_modules_port_from(const char* http_port, const char* worktree_offset, const char* port_offset);

// The same from this process's environment, read afresh.
uint16_t mixer_modules_port();

}  // namespace kel::driver::modules
