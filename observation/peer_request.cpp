/*
 * Supplies the working defaults for a measurement's exchanges and clock: a stateless callable that
 * forwards to http_request, and steady time, which wall clock changes do not disturb, so
 * differences between readings stay meaningful.
 */
#include "observation/peer_request.h"

#include <chrono>

#include "observation/box_http_client.h"

namespace kel::driver::measure {

PeerRequestFn default_peer_request() {
  return [](std::string_view method, const std::string& host, uint16_t port, std::string_view path,
            int32_t timeout_ms, size_t max_reply) {
    return http_request(method, host, port, path, timeout_ms, {}, max_reply);
  };
}

uint64_t steady_now_ns() {
  return static_cast<uint64_t>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
          .count());
}

}  // namespace kel::driver::measure
