#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "common/net/up_interface_list.h"
#include "platform/net/batch_receive.h"

namespace kel::driver {

// What a stagebox transport needs of the network besides sending: its data socket, batch receives,
// the interface tie, and the host's addresses. Tests hand in a fake that needs no sockets.
class IStageboxSocketLayer {
 public:
  virtual ~IStageboxSocketLayer() = default;

  // Opens the data socket bound to 0.0.0.0:port (2 MiB buffers, 20 ms receive time-out, receive
  // timestamps); -1 with the reason in *error, which contains "занят" when the port is busy.
  virtual int open_data_socket(uint16_t port, uint16_t* bound_port, std::string* error) = 0;
  // Closes a socket the layer opened; nothing for -1.
  virtual void close_socket(int fd) = 0;
  // Ties the socket to an interface (0 unties); false on failure.
  virtual bool bind_to_interface(int fd, uint32_t ifindex) = 0;
  // Receives up to n datagrams into the slots (waiting at most the receive time-out); the count.
  virtual size_t receive_batch(int fd, platform::net::ReceiveSlot* slots, size_t n) = 0;
  // Receives up to n datagrams that are already queued, never waiting; the count (0 when none).
  // Layers that never wait in receive_batch may leave this to it.
  virtual size_t receive_queued(int fd, platform::net::ReceiveSlot* slots, size_t n) {
    return receive_batch(fd, slots, n);
  }
  // The host's up, non-loopback IPv4 interfaces.
  virtual std::vector<net::Ipv4InterfaceAddress> up_interfaces() = 0;
  // The local address the system would send from toward address:port; 0 when unknown.
  virtual uint32_t local_address_toward(uint32_t address, uint16_t port) = 0;
  // The interface index of a name; 0 for an empty or unknown name.
  virtual uint32_t interface_index(const std::string& name) = 0;
  // This host's name; empty when it cannot be read.
  virtual std::string host_name() = 0;
};

}  // namespace kel::driver
