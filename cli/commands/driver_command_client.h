#pragma once
// The client of the plug-in's IPC port (TCP 127.0.0.1:5105): one request and the first chunk of
// the reply per connection, no state kept between calls.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

namespace kel::cli {

inline constexpr uint16_t kDriverIpcPort = 5105;
inline constexpr int kDriverIpcTimeoutMs = 200;        // receive and send time-out of a request
inline constexpr size_t kDriverReplyMaxBytes = 2047;   // only this much of a reply is read

// Sends a command text to the driver and returns its reply; the empty text on any failure.
using DriverCommandSender = std::function<std::string(const std::string& command)>;

// The request for a command: {"cmd":"<command as a JSON string body>"}, no line end.
std::string driver_command_request(std::string_view command);

// Sends the request for command to 127.0.0.1:5105 and returns the first received chunk (at most
// 2047 bytes, cut at the first NUL); the empty text when nobody answers within 200 ms or on any
// socket failure. Safe to call from several threads at once.
std::string send_driver_command(const std::string& command);

}  // namespace kel::cli
