#pragma once
// Non-blocking datagram sends to an IPv4 endpoint, plainly or from a chosen source address.
#include <cstddef>
#include <cstdint>

namespace kel::platform::net {

enum class SourceSendResult : uint8_t {
  kSent,      // every byte was handed to the system
  kFallback,  // the source address cannot be used for this destination; a plain send may work
  kFailed,    // the send failed otherwise (full buffer, closed socket ...)
};

// Sends one datagram to address:port from the source address (network byte order) without
// blocking; an interrupted call is repeated. A source the system refuses for the route (invalid,
// not local, network or host unreachable) gives kFallback.
SourceSendResult send_from_source(int fd, const void* data, size_t length, uint32_t address, uint16_t port,
                                  uint32_t source);
// Sends one datagram to address:port without blocking; true only when every byte was handed over.
bool send_plain(int fd, const void* data, size_t length, uint32_t address, uint16_t port);

}  // namespace kel::platform::net
