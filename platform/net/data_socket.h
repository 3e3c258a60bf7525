#pragma once
// The UDP data socket of a stagebox link: opening and binding it, tying it to one interface, and
// finding the local address the system would send from toward a peer.
#include <cstdint>

namespace kel::platform::net {

// What opening a data socket asks for.
struct DataSocketOptions {
  uint16_t port = 0;               // local port to bind on the wildcard address
  int buffer_bytes = 0;            // send and receive buffer sizes; 0 keeps the system's (failures ignored)
  uint32_t receive_timeout_us = 0;  // 0 = receives block
  bool receive_timestamps = false;  // kernel receive times on every datagram
};

// Which step failed.
enum class DataSocketFailure : uint8_t { kNone, kSocket, kBind };

struct DataSocketResult {
  int fd = -1;
  uint16_t bound_port = 0;  // the bound port, or the requested one when the system does not say
  DataSocketFailure failure = DataSocketFailure::kNone;
  int error = 0;  // errno of the failed step
  bool address_in_use = false;  // the bind failed because the port is taken
};

// Opens an IPv4 UDP socket and binds it to 0.0.0.0:port; on failure nothing stays open and the
// result names the failed step and its error.
DataSocketResult open_data_socket(const DataSocketOptions& options);

// Ties fd to the interface with this index for sending and receiving (0 removes the tie); false on
// failure, leaving the previous tie.
bool bind_socket_to_interface(int fd, uint32_t ifindex);

// The local IPv4 address (network byte order) the system would send from toward address:port;
// 0 when there is no route or address is 0. Sends nothing.
uint32_t local_address_toward(uint32_t address, uint16_t port);

}  // namespace kel::platform::net
