#pragma once
#include <cstddef>
#include <cstdint>
#include <string>

namespace kel {

// The UDP sockets of a PTP engine. Descriptors are the layer's own numbers; -1 is never a socket.
// Every call may be made on any engine thread; the engine serialises opening and closing.
class IPtpSocketLayer {
 public:
  static constexpr int kSendTimeWaitMs = 2;

  virtual ~IPtpSocketLayer() = default;
  // Opens an IPv4 UDP socket with address reuse, the interactive-video service type and kernel
  // receive times; -1 when no socket can be made.
  virtual int open_socket() = 0;
  // Ties fd to the named interface (sends and receives only through it); false when refused.
  virtual bool bind_to_interface(int fd, const std::string& interface_name) = 0;
  // Binds fd to 0.0.0.0:port; false on failure.
  virtual bool bind_port(int fd, uint16_t port) = 0;
  // Sends fd's multicast out of the interface holding address (network byte order); false on failure.
  virtual bool set_multicast_interface(int fd, uint32_t address) = 0;
  // Joins group on the interface holding interface_address (0: the system's choice); false on failure.
  virtual bool join_group(int fd, uint32_t group, uint32_t interface_address) = 0;
  // Asks for the send times of the datagrams sent on fd with send_timed; false when unavailable.
  virtual bool enable_send_times(int fd) = 0;
  // Sends one datagram to group:port without blocking; false when it was not sent whole.
  virtual bool send(int fd, const uint8_t* data, size_t length, uint32_t group, uint16_t port) = 0;
  // Sends like send and returns the system's wall-clock time at which the datagram left for the
  // interface, waiting at most kSendTimeWaitMs for it; 0 when unknown or not sent.
  virtual int64_t send_timed(int fd, const uint8_t* data, size_t length, uint32_t group, uint16_t port) = 0;
  // Waits up to timeout_ms until any of the count sockets in fds is readable and marks those in
  // ready; returns how many are, 0 after the time-out, -1 when waiting is impossible.
  virtual int wait_readable(const int* fds, size_t count, int timeout_ms, bool* ready) = 0;
  // Reads one datagram (a readable socket answers at once; otherwise the wait is short and
  // bounded) and stores at most capacity bytes; its length, or -1 when none was read.
  // kernel_receive_ns is the system's wall-clock receive time of the datagram, 0 when unknown.
  virtual long receive(int fd, uint8_t* buffer, size_t capacity, int64_t& kernel_receive_ns) = 0;
  // Closes fd; nothing for -1.
  virtual void close_socket(int fd) = 0;
};

}  // namespace kel
