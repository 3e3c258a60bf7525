#pragma once
// Finding a box's answer in the output of one box command: the last line that begins with "{",
// when it holds a JSON object; otherwise the reason, from the output's tail.
#include <cstddef>
#include <string_view>

#include "panel/modules/box_command_result.h"

namespace kel::driver::modules {

inline constexpr size_t kBoxDetailBytes = 400;

// The result of a command whose whole output (standard output and error together) is output and
// whose exit status is exit_status. Bytes that are not UTF-8 are replaced first, so every text of
// the result is valid UTF-8; a detail cut to its last 400 bytes starts on a character boundary.
BoxCommandResult read_box_reply(std::string_view output, int exit_status);

}  // namespace kel::driver::modules
