#pragma once
// Per-socket settings of a streaming UDP socket: buffer sizes, the type of service of what it sends,
// and the port it is bound to.
#include <cstdint>

namespace kel::platform::net {

// Asks for a send buffer of bytes; false when the system refuses.
bool set_send_buffer(int fd, int bytes);
// Asks for a receive buffer of bytes; false when the system refuses.
bool set_receive_buffer(int fd, int bytes);
// Marks every IPv4 datagram sent on fd with the type-of-service byte tos; false on failure.
bool set_type_of_service(int fd, int tos);
// The local port (host order) fd is bound to; 0 when the system cannot say.
uint16_t bound_port(int fd);

}  // namespace kel::platform::net
