#pragma once
#include <cstdint>
#include <string_view>

namespace kel::driver {

// What a command passed on by the IPC port asks of the bridge.
struct IpcCommandAction {
  enum class Kind { kNone, kSetPort, kReset };
  Kind kind = Kind::kNone;
  uint16_t port = 0;  // the new server port (host byte order) for kSetPort

  bool operator==(const IpcCommandAction&) const = default;
};

// The action of a command: kSetPort with the number after the first "set_port" (leading spaces,
// quotes and colons skipped, then parsed as a decimal int with optional white space and sign) when
// it lies in 1..65535; kNone for set_port without such a number; else kReset when the text contains
// "reset"; else kNone.
IpcCommandAction parse_ipc_command_action(std::string_view command);

}  // namespace kel::driver
