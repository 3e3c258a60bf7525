#pragma once
#include <string>

namespace kel::driver {

// Ties socket to the named interface for sending and receiving and, when the interface has an
// IPv4 address, sends its multicast out of that address. False for socket -1, an empty name,
// "lo", "lo0" and "127.0.0.1", an unknown interface, or when the system refuses the tie; callers
// may ignore the result.
bool bind_socket_to_interface(int socket, const std::string& name);

}  // namespace kel::driver
