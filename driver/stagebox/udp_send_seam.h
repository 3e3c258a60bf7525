#pragma once
#include <atomic>
#include <cstddef>
#include <cstdint>

namespace kel::driver::udpseam {

// Where a datagram goes: IPv4 address in network byte order, port in host order.
struct Destination {
  uint32_t address = 0;
  uint16_t port = 0;
};

// A function that sees every datagram a stagebox transport sends. It sets *handled to take the send
// over, and then its result is the send's result; leaving *handled false lets the send go on.
using SendToHook = bool (*)(int socket, const void* data, size_t length, const Destination* destination, bool* handled,
                            uint32_t interface_index);

// The process-wide hook, null by default; tests install one to capture datagrams. Atomic: a
// transport's thread may be sending while a test installs or removes it.
std::atomic<SendToHook>& test_send_to_hook();

}  // namespace kel::driver::udpseam
