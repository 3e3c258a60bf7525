/*
 * Carries the bridge's traffic over two separate UDP sockets, one for sending and one for
 * receiving. Each call loads the descriptor it needs once and works on that copy, and the data
 * calls return a failure value or 0 when the socket is not open. The receive socket is opened,
 * then bound, then tuned for streaming; single and batch transfers share the same two descriptors.
 */
#include "driver/bridge/udp_bridge_socket_layer.h"

#include <cerrno>

#include "driver/bridge/socket_interface_binding.h"
#include "driver/bridge/wired_interface_choice.h"
#include "platform/net/batch_receive.h"
#include "platform/net/batch_send.h"
#include "platform/net/datagram_send.h"
#include "platform/net/socket_tuning.h"
#include "platform/net/udp_socket_options.h"

namespace kel::driver {
namespace {

namespace pn = platform::net;

// The field becomes -1 before the close, so two callers cannot close the same descriptor and later
// loads do not pick up a number the system may hand out again.
void close_fd(std::atomic<int>& fd) { pn::close_socket(fd.exchange(-1)); }

}  // namespace

UdpBridgeSocketLayer::~UdpBridgeSocketLayer() { close(); }

bool UdpBridgeSocketLayer::open_send() {
  // The old socket goes first, so a failed reopen leaves send_open() false.
  close_fd(send_fd_);
  std::string error;
  const int fd = pn::open_udp_socket(error);
  if (fd < 0) return false;
  pn::set_send_buffer(fd, kSendBufferBytes);
  send_fd_.store(fd, std::memory_order_release);
  return true;
}

bool UdpBridgeSocketLayer::open_receive() {
  close_fd(receive_fd_);
  std::string error;
  const int fd = pn::open_udp_socket(error);
  if (fd < 0) return false;
  receive_fd_.store(fd, std::memory_order_release);
  return true;
}

bool UdpBridgeSocketLayer::bind_receive(uint16_t port, uint16_t* bound_port) {
  const int fd = receive_fd_.load(std::memory_order_acquire);
  if (fd < 0) {
    // No system call has failed here, so errno is set by hand for callers that read it.
    errno = EBADF;
    return false;
  }
  pn::set_receive_buffer(fd, kBindReceiveBufferBytes);
  // Address and port reuse must be set before the bind to count for it.
  pn::set_address_and_port_reuse(fd);
  std::string error;
  if (!pn::bind_wildcard(fd, port, error)) return false;
  if (bound_port != nullptr) {
    // With port 0 the system chooses the port, so the real one is read back; the requested port is
    // reported when that yields 0.
    const uint16_t bound = pn::bound_port(fd);
    *bound_port = bound != 0 ? bound : port;
  }
  return true;
}

std::string UdpBridgeSocketLayer::pick_interface() { return pick_wired_interface(); }

void UdpBridgeSocketLayer::bind_to_interface(const std::string& name) {
  // The results are ignored: a socket that is not open gives false, and the other one is still
  // tied.
  bind_socket_to_interface(send_fd_.load(std::memory_order_acquire), name);
  bind_socket_to_interface(receive_fd_.load(std::memory_order_acquire), name);
}

void UdpBridgeSocketLayer::configure_streaming() {
  const int s = send_fd_.load(std::memory_order_acquire);
  if (s >= 0) {
    pn::set_send_buffer(s, kSendBufferBytes);
    pn::set_type_of_service(s, kTypeOfService);
  }
  const int r = receive_fd_.load(std::memory_order_acquire);
  if (r >= 0) {
    // Replaces the smaller size set by bind_receive.
    pn::set_receive_buffer(r, kStreamingReceiveBufferBytes);
    pn::set_receive_timeout(r, kReceiveTimeoutUs);
    pn::enable_receive_timestamps(r);
  }
}

void UdpBridgeSocketLayer::close() {
  close_fd(send_fd_);
  close_fd(receive_fd_);
}

long UdpBridgeSocketLayer::send_to(const uint8_t* data, size_t length, const BridgeEndpoint& to) {
  const int fd = send_fd_.load(std::memory_order_acquire);
  if (fd < 0 || data == nullptr) return -1;
  return pn::send_plain(fd, data, length, to.address, to.port) ? long(length) : -1;
}

long UdpBridgeSocketLayer::receive(uint8_t* buffer, size_t capacity, BridgeEndpoint* from, uint64_t* kernel_us) {
  // Cleared before the first return, so a failed call leaves no old time behind.
  if (kernel_us != nullptr) *kernel_us = 0;
  const int fd = receive_fd_.load(std::memory_order_acquire);
  if (fd < 0 || buffer == nullptr) return -1;
  pn::ReceiveSlot slot;
  slot.data = buffer;
  slot.capacity = capacity;
  // A timeout and an error both end up as -1.
  if (pn::receive_batch(fd, &slot, 1) != 1) return -1;
  // Here from is left as it was and *kernel_us stays 0.
  if (slot.length == 0) return 0;  // empty, or cut to the buffer
  if (from != nullptr) {
    from->address = slot.source_address;
    from->port = slot.source_port;
  }
  // A time from another source is not passed on; the caller sees 0 instead.
  if (kernel_us != nullptr && slot.time_source == pn::ReceiveTimeSource::kKernel)
    *kernel_us = uint64_t(slot.receive_time_us);
  return long(slot.length);
}

size_t UdpBridgeSocketLayer::send_batch(const pn::OutgoingDatagram* datagrams, size_t count, const BridgeEndpoint& to) {
  const int fd = send_fd_.load(std::memory_order_acquire);
  if (fd < 0 || datagrams == nullptr) return 0;
  // The result may be lower than count when not all datagrams went out.
  return pn::send_batch(fd, datagrams, count, to.address, to.port, 0).sent;
}

size_t UdpBridgeSocketLayer::receive_batch(pn::ReceiveSlot* slots, size_t n) {
  const int fd = receive_fd_.load(std::memory_order_acquire);
  if (fd < 0 || slots == nullptr) return 0;
  pn::reset_receive_slots(slots, n);
  return pn::receive_batch(fd, slots, n);
}

}  // namespace kel::driver
