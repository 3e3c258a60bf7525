#pragma once
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace kel::driver {

class DriverLog;
class DriverShmChannel;
class IHostClock;
class ICancellableWait;
class IStageboxTransport;

// What a stagebox device works with; every empty member takes the system's own.
struct StageboxDeviceCollaborators {
  const IHostClock* host_clock = nullptr;  // null: the process-wide host clock; must outlive the device
  std::function<uint64_t()> steady_ns;     // null: the monotonic clock
  ICancellableWait* stop_wait = nullptr;   // null: waits on the steady clock; must outlive the device
  DriverLog* log = nullptr;                // null: the process-wide driver log
  ICancellableWait* rate_wait = nullptr;   // null: waits on the steady clock; must outlive the device
  std::string tuning_path;                 // empty: the system's tuning file
  DriverShmChannel* telemetry = nullptr;   // null: the process-wide telemetry writer; must outlive the device
  // Builds the transport of a device given none, for (box address, box port, local port); null:
  // the UDP transport.
  std::function<std::unique_ptr<IStageboxTransport>(const std::string&, uint16_t, uint16_t)> make_transport;
};

}  // namespace kel::driver
