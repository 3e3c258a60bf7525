#pragma once
// Sending several datagrams to one IPv4 endpoint with as few system calls as the system allows.
#include <cstddef>
#include <cstdint>

#include "platform/net/datagram_send.h"

namespace kel::platform::net {

// One datagram of a batch, caller-owned until the send returns.
struct OutgoingDatagram {
  const void* data = nullptr;
  size_t length = 0;
};

// Most datagrams one system call hands over; longer batches take several calls.
inline constexpr size_t kMaxSendBatch = 64;

// What one batch send came to.
struct BatchSendResult {
  size_t sent = 0;   // datagrams handed over whole, counted from the first
  size_t calls = 0;  // system calls made
  // kSent when every datagram went; otherwise why the datagram at index sent did not: kFallback when
  // the system refuses the source address for this destination, kFailed for any other refusal
  // (full buffer, closed socket, a datagram of length 0 ...).
  SourceSendResult stop = SourceSendResult::kSent;
};

// Sends datagrams[0..count) in order to address:port (network byte order, port in host order),
// from source (network byte order; 0 lets the routing table choose), without blocking: sendmmsg
// with one destination and one source record for the whole batch, or single sends where the system
// has no sendmmsg. A call the system ends early is followed by another from the first datagram it
// did not take; a datagram a call refuses is sent once more alone, which gives the reason (or sends
// it after all); an interrupted call is repeated. Stops at the first datagram the system refuses.
// Allocates nothing.
BatchSendResult send_batch(int fd, const OutgoingDatagram* datagrams, size_t count, uint32_t address, uint16_t port,
                           uint32_t source);

}  // namespace kel::platform::net
