#pragma once
// IPv4 UDP sockets with the per-datagram interface features the system relies on: the arrival
// interface of a received datagram, sending out of a chosen interface, and joining a multicast
// group on a chosen interface. Addresses are u32 in network byte order, ports in host order.
#include <cstddef>
#include <cstdint>
#include <string>

namespace kel::platform::net {

// Outcome of waiting for one datagram.
enum class ReceiveStatus : uint8_t {
  kDatagram,  // a datagram was stored
  kTimedOut,  // the receive time-out passed without one
  kError,     // the call failed (interrupted, socket closed ...)
};

// What came with a received datagram.
struct ReceivedDatagramInfo {
  size_t length = 0;            // bytes stored, cut to the buffer's capacity
  uint32_t source_address = 0;  // the sender, network byte order
  uint16_t source_port = 0;     // the sender's port, host order
  uint32_t ifindex = 0;         // the interface it arrived on; 0 when the system did not say
  int64_t receive_time_ns = 0;  // the kernel's wall-clock receive time when asked for; 0 otherwise
  int32_t tos = -1;             // the datagram's TOS byte when asked for (IP_RECVTOS); -1 otherwise
};

// Opens an IPv4 UDP socket; -1 on failure, with the reason in error.
int open_udp_socket(std::string& error);
// Closes fd; nothing when fd is negative.
void close_socket(int fd);
// Lets several sockets bind the same address and port (address and port reuse); false when either fails.
bool set_address_and_port_reuse(int fd);
// Allows sending to broadcast addresses; false on failure.
bool enable_broadcast(int fd);
// Asks for the arrival interface of every datagram received on fd; false on failure.
bool enable_receive_interface(int fd);
// Binds fd to the wildcard address at port; false on failure, with the reason in error.
bool bind_wildcard(int fd, uint16_t port, std::string& error);
// Joins the IPv4 group on the interface that holds interface_address (0: the system's choice);
// false on failure.
bool join_multicast_group(int fd, uint32_t group, uint32_t interface_address);
// Makes a receive wait at most timeout_us microseconds; false on failure.
bool set_receive_timeout(int fd, uint32_t timeout_us);
// The index of the named interface; 0 when the name is empty or unknown.
uint32_t interface_index(const char* name);
// Sends one datagram to address:port without blocking. With ifindex or source not 0 it leaves
// through that interface (index) from that source address, also for broadcast and multicast
// destinations. True only when every byte was handed to the system.
bool send_datagram(int fd, const void* data, size_t length, uint32_t address, uint16_t port, uint32_t ifindex,
                   uint32_t source);
// Waits (up to the receive time-out) for one datagram and stores at most capacity bytes of it with
// its sender, arrival interface and (when enabled) TOS byte and kernel receive time; kTimedOut or
// kError when nothing was stored.
ReceiveStatus receive_datagram(int fd, void* buffer, size_t capacity, ReceivedDatagramInfo& info);

// Lets several sockets bind the same address and port (address reuse only); false on failure.
bool set_address_reuse(int fd);
// Asks the kernel to stamp every datagram received on fd with its wall-clock receive time in
// nanoseconds (reported by receive_datagram); false on failure.
bool enable_receive_time_ns(int fd);
// Asks the kernel to report the wall-clock time at which each datagram sent on fd left for the
// interface (read with take_send_time_ns); false on failure.
bool enable_send_time_ns(int fd);
// Waits up to timeout_ms for the send time of the oldest datagram sent on fd whose time was not
// taken yet and returns it in wall-clock nanoseconds; 0 when none came. Allocates nothing.
int64_t take_send_time_ns(int fd, int timeout_ms);
// Sends the socket's multicast datagrams out of the interface that holds interface_address
// (network byte order; 0: the system's choice); false on failure.
bool set_multicast_interface(int fd, uint32_t interface_address);
// Marks the socket's traffic with a network service type (0 best effort, 1 background, 2 signalling,
// 3 interactive video, 4 voice, 5 responsive data, 6 streaming, 7 operations, 8 multimedia
// responsive data); false for an unknown type or when the system refuses.
bool set_network_service_type(int fd, int service_type);

}  // namespace kel::platform::net
