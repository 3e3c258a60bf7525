#include "driver/bridge/udp_bridge_socket_layer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/ip.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "driver/bridge/socket_interface_binding.h"
#include "driver/bridge/wired_interface_choice.h"
#include "platform/net/batch_receive.h"

namespace kel::driver {
namespace {

void set_int(int fd, int level, int name, int value) { ::setsockopt(fd, level, name, &value, sizeof value); }

void close_fd(std::atomic<int>& fd) {
  const int old = fd.exchange(-1);
  if (old >= 0) ::close(old);
}

}  // namespace

UdpBridgeSocketLayer::~UdpBridgeSocketLayer() { close(); }

bool UdpBridgeSocketLayer::open_send() {
  close_fd(send_fd_);
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  set_int(fd, SOL_SOCKET, SO_SNDBUF, kSendBufferBytes);
  send_fd_.store(fd, std::memory_order_release);
  return true;
}

bool UdpBridgeSocketLayer::open_receive() {
  close_fd(receive_fd_);
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  receive_fd_.store(fd, std::memory_order_release);
  return true;
}

bool UdpBridgeSocketLayer::bind_receive(uint16_t port, uint16_t* bound_port) {
  const int fd = receive_fd_.load(std::memory_order_acquire);
  if (fd < 0) {
    errno = EBADF;
    return false;
  }
  set_int(fd, SOL_SOCKET, SO_RCVBUF, kBindReceiveBufferBytes);
  set_int(fd, SOL_SOCKET, SO_REUSEADDR, 1);
  set_int(fd, SOL_SOCKET, SO_REUSEPORT, 1);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_ANY);
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) return false;
  sockaddr_in local{};
  socklen_t len = sizeof local;
  if (bound_port != nullptr) {
    *bound_port = ::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &len) == 0 ? ntohs(local.sin_port) : port;
  }
  return true;
}

std::string UdpBridgeSocketLayer::pick_interface() { return pick_wired_interface(); }

void UdpBridgeSocketLayer::bind_to_interface(const std::string& name) {
  bind_socket_to_interface(send_fd_.load(std::memory_order_acquire), name);
  bind_socket_to_interface(receive_fd_.load(std::memory_order_acquire), name);
}

void UdpBridgeSocketLayer::configure_streaming() {
  const int s = send_fd_.load(std::memory_order_acquire);
  if (s >= 0) {
    set_int(s, SOL_SOCKET, SO_SNDBUF, kSendBufferBytes);
    set_int(s, IPPROTO_IP, IP_TOS, kTypeOfService);
  }
  const int r = receive_fd_.load(std::memory_order_acquire);
  if (r >= 0) {
    set_int(r, SOL_SOCKET, SO_RCVBUF, kStreamingReceiveBufferBytes);
    timeval tv{};
    tv.tv_usec = kReceiveTimeoutUs;
    ::setsockopt(r, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    set_int(r, SOL_SOCKET, SO_TIMESTAMP, 1);
  }
}

void UdpBridgeSocketLayer::close() {
  close_fd(send_fd_);
  close_fd(receive_fd_);
}

long UdpBridgeSocketLayer::send_to(const uint8_t* data, size_t length, const BridgeEndpoint& to) {
  const int fd = send_fd_.load(std::memory_order_acquire);
  if (fd < 0 || data == nullptr) return -1;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(to.port);
  addr.sin_addr.s_addr = to.address;
  return long(::sendto(fd, data, length, 0, reinterpret_cast<const sockaddr*>(&addr), sizeof addr));
}

long UdpBridgeSocketLayer::receive(uint8_t* buffer, size_t capacity, BridgeEndpoint* from, uint64_t* kernel_us) {
  if (kernel_us != nullptr) *kernel_us = 0;
  const int fd = receive_fd_.load(std::memory_order_acquire);
  if (fd < 0 || buffer == nullptr) return -1;
  sockaddr_in source{};
  alignas(cmsghdr) uint8_t control[112];
  iovec iov{buffer, capacity};
  msghdr msg{};
  msg.msg_name = &source;
  msg.msg_namelen = sizeof source;
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  msg.msg_control = control;
  msg.msg_controllen = sizeof control;
  const ssize_t n = ::recvmsg(fd, &msg, 0);
  if (n <= 0) return long(n);
  if (from != nullptr) {
    from->address = source.sin_addr.s_addr;
    from->port = ntohs(source.sin_port);
  }
  if (kernel_us != nullptr) {
    platform::net::ReceiveSlot slot;
    platform::net::read_receive_control(control, msg.msg_controllen, (msg.msg_flags & MSG_CTRUNC) != 0, slot);
    if (slot.time_source == platform::net::ReceiveTimeSource::kKernel) *kernel_us = uint64_t(slot.receive_time_us);
  }
  return long(n);
}

}  // namespace kel::driver
