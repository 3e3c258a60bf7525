#pragma once
// The panel's side of the driver's IPC port: one telemetry request over loopback TCP, one receive.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace kel::driver {

constexpr uint16_t kDriverIpcPort = 5105;
constexpr int kDriverIpcTimeoutMs = 100;
constexpr size_t kDriverIpcMaxReply = 4096;
// The request: the telemetry command and one line feed (20 bytes).
constexpr std::string_view kDriverIpcTelemetryRequest = "{\"cmd\":\"telemetry\"}\n";

// Asks the driver on 127.0.0.1:port for its telemetry: connects within 100 ms, sends the request
// and takes one receive of at most 4096 bytes within 100 ms. The reply text (possibly cut at a
// segment boundary); empty when the driver does not answer.
std::string fetch_driver_ipc_telemetry(uint16_t port = kDriverIpcPort);

}  // namespace kel::driver
