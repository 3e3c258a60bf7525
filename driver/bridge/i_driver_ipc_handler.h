#pragma once
#include <string>

#include "driver/bridge/driver_telemetry.h"

namespace kel::driver {

// What the IPC port asks of its owner. Both calls come from the port's one server thread, one at
// a time; the owner guards whatever it shares with its other threads.
class IDriverIpcHandler {
 public:
  virtual ~IDriverIpcHandler() = default;
  // Acts on one matched command ("reset", "test_tone", "routing" or a whole request text).
  virtual void handle_ipc_command(const std::string& command) = 0;
  // A fresh snapshot for the reply, taken after the command was handled.
  virtual DriverTelemetry collect_telemetry() = 0;
};

}  // namespace kel::driver
