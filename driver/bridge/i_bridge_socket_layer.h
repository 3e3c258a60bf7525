#pragma once
// The UDP sockets of the network bridge, behind an interface so that tests can stand in for the
// network. The send side may be used from two threads at once; open, bind and close happen only
// while no bridge thread runs.
#include <cstddef>
#include <cstdint>
#include <string>

#include "platform/net/batch_receive.h"
#include "platform/net/batch_send.h"

namespace kel::driver {

// An IPv4 endpoint.
struct BridgeEndpoint {
  uint32_t address = 0;  // network byte order
  uint16_t port = 0;     // host byte order
};

class IBridgeSocketLayer {
 public:
  virtual ~IBridgeSocketLayer() = default;

  // Opens the send socket (512 KiB send buffer); false with errno set when it cannot be created.
  virtual bool open_send() = 0;
  // Opens the receive socket; false with errno set when it cannot be created.
  virtual bool open_receive() = 0;
  // Binds the receive socket to 0.0.0.0:port (512 KiB receive buffer, address and port reuse);
  // false with errno set on failure. bound_port gets the port the system reports (port when it
  // cannot say).
  virtual bool bind_receive(uint16_t port, uint16_t* bound_port) = 0;
  // The wired interface the sockets should use for a server elsewhere on the LAN; empty when none.
  virtual std::string pick_interface() = 0;
  // Ties both sockets to the named interface; failures are ignored.
  virtual void bind_to_interface(const std::string& name) = 0;
  // Streaming options: expedited-forwarding type of service on sends, an 8 MiB receive buffer,
  // a 10 ms receive time-out and kernel receive time stamps.
  virtual void configure_streaming() = 0;
  // Closes both sockets (nothing for a closed one).
  virtual void close() = 0;
  // True while the send socket is open.
  virtual bool send_open() const = 0;

  // Sends one datagram without blocking; the bytes sent, or a value <= 0 when it was not sent whole.
  virtual long send_to(const uint8_t* data, size_t length, const BridgeEndpoint& to) = 0;
  // Waits at most the receive time-out for one datagram; its length (0 or less on time-out or
  // error), its source and its kernel receive time in µs (0 when unknown).
  virtual long receive(uint8_t* buffer, size_t capacity, BridgeEndpoint* from, uint64_t* kernel_us) = 0;

  // Sends datagrams[0..count) in order to one endpoint without blocking; how many went whole,
  // counted from the first (the one at that index was refused). Layers without a batch send hand
  // them to send_to one by one.
  virtual size_t send_batch(const platform::net::OutgoingDatagram* datagrams, size_t count, const BridgeEndpoint& to) {
    size_t sent = 0;
    while (sent < count && send_to(static_cast<const uint8_t*>(datagrams[sent].data), datagrams[sent].length, to) > 0)
      ++sent;
    return sent;
  }
  // Waits at most the receive time-out for the first datagram, then takes what else is queued
  // without waiting, at most n in all, each into a slot whose data and capacity the caller set (a
  // slot of length 0 holds a datagram that was empty or cut to its capacity). Returns how many
  // slots were filled; 0 on time-out or error. Layers without a batch receive fill one slot.
  virtual size_t receive_batch(platform::net::ReceiveSlot* slots, size_t n) {
    if (slots == nullptr || n == 0) return 0;
    platform::net::reset_receive_slots(slots, 1);
    BridgeEndpoint from;
    uint64_t kernel_us = 0;
    const long got = receive(slots[0].data, slots[0].capacity, &from, &kernel_us);
    if (got < 0) return 0;
    slots[0].length = size_t(got);
    slots[0].source_address = from.address;
    slots[0].source_port = from.port;
    slots[0].receive_time_us = int64_t(kernel_us);
    if (kernel_us != 0) slots[0].time_source = platform::net::ReceiveTimeSource::kKernel;
    return 1;
  }
};

}  // namespace kel::driver
