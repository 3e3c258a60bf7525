#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/net/udp_socket_options.h"

namespace kel {

// The interface a datagram leaves through: its name and IPv4 address (network byte order).
// An empty name and address 0 leave the choice to the routing table.
struct BeaconRoute {
  std::string_view interface_name;
  uint32_t interface_address = 0;
};

// The UDP socket of a discovery beacon. Opened and closed by the owner's thread; in between only
// the beacon's loop uses it.
class IBeaconSocket {
 public:
  virtual ~IBeaconSocket() = default;
  // Opens the socket with address and port reuse, broadcast and arrival-interface reports, bound
  // to the wildcard address at port; false with the reason in error when given (nothing left open).
  virtual bool open(uint16_t port, std::string* error) = 0;
  // True between a successful open and close.
  virtual bool is_open() const = 0;
  // Joins the group on the interface holding interface_address (0: any); false on failure.
  virtual bool join_group(uint32_t group, uint32_t interface_address) = 0;
  // Makes a receive wait at most timeout_us; false on failure.
  virtual bool set_receive_timeout(uint32_t timeout_us) = 0;
  // Sends one datagram to address:port through via; false when it was not sent whole.
  virtual bool send(const uint8_t* data, size_t length, uint32_t address, uint16_t port, const BeaconRoute& via) = 0;
  // Waits up to the receive time-out for one datagram of at most capacity bytes.
  virtual platform::net::ReceiveStatus receive(uint8_t* buffer, size_t capacity,
                                               platform::net::ReceivedDatagramInfo& info) = 0;
  // Waits until a datagram is queued, wake() is called or timeout_ns passes (negative: no limit);
  // true when a datagram may be queued. A socket that cannot wait so answers true at once and
  // leaves the waiting to receive().
  virtual bool wait_for_datagram(int64_t timeout_ns) {
    (void)timeout_ns;
    return true;
  }
  // Ends the wait in progress at once, or the next one if none is; any thread, never blocks.
  virtual void wake() {}
  // Closes the socket; nothing when it is closed.
  virtual void close() = 0;
};

}  // namespace kel
