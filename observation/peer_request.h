#pragma once
// One HTTP exchange with a box or the local mixer server, as the measurement's sources make it;
// replaceable so tests give scripted peers.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "observation/http_reply.h"

namespace kel::driver::measure {

// (method, host, port, path, time-out in ms, reply cap) → the reply, or no value on any failure.
using PeerRequestFn = std::function<std::optional<HttpReply>(std::string_view method, const std::string& host,
                                                             uint16_t port, std::string_view path, int32_t timeout_ms,
                                                             size_t max_reply)>;

// The panel's HTTP client with an empty request body.
PeerRequestFn default_peer_request();

// Nanoseconds of the steady clock.
using SteadyNsFn = std::function<uint64_t()>;
// The steady clock of this process.
uint64_t steady_now_ns();

}  // namespace kel::driver::measure
