#pragma once
#include <cstddef>
#include <string>
#include <string_view>

namespace kel::driver {

// The longest request the IPC port reads; longer ones are cut to this many bytes.
inline constexpr size_t kIpcMaxRequestBytes = 1023;

// The request text of the received bytes: the first kIpcMaxRequestBytes of them, up to the first NUL.
std::string_view ipc_request_text(std::string_view received);

// The command passed on for a request text: "reset" for a JSON cmd of reset or the bare line
// "reset" (one trailing newline allowed), "test_tone" or "routing" for those JSON cmds, else the
// whole text. Matching is exact and case-sensitive.
std::string match_ipc_command(std::string_view request);

}  // namespace kel::driver
