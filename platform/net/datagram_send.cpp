/*
 * Sends one datagram per call, either with the source address left to the routing table or with a
 * chosen one attached as an IP_PKTINFO control message. Both ways refuse empty input, repeat
 * interrupted calls and return at once when the send buffer is full. The batch sender falls back
 * to these functions for single datagrams and passes on their result.
 */
#include "platform/net/datagram_send.h"

#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>

namespace kel::platform::net {
namespace {

sockaddr_in endpoint(uint32_t address, uint16_t port) {
  sockaddr_in sin{};
  sin.sin_family = AF_INET;
  sin.sin_addr.s_addr = address;
  sin.sin_port = htons(port);
  return sin;
}

}  // namespace

SourceSendResult send_from_source(int fd, const void* data, size_t length, uint32_t address, uint16_t port,
                                  uint32_t source) {
  if (fd < 0 || data == nullptr || length == 0) return SourceSendResult::kFailed;
  sockaddr_in to = endpoint(address, port);
  iovec iov{const_cast<void*>(data), length};
  // The buffer is aligned for cmsghdr because the header is written in place through a pointer to
  // it.
  alignas(cmsghdr) unsigned char control[CMSG_SPACE(sizeof(in_pktinfo))] = {};
  msghdr msg{};
  msg.msg_name = &to;
  msg.msg_namelen = sizeof to;
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  msg.msg_control = control;
  msg.msg_controllen = sizeof control;
  cmsghdr* cmsg = CMSG_FIRSTHDR(&msg);
  cmsg->cmsg_level = IPPROTO_IP;
  cmsg->cmsg_type = IP_PKTINFO;
  cmsg->cmsg_len = CMSG_LEN(sizeof(in_pktinfo));
  in_pktinfo info{};
  // Index 0 names no interface, so ipi_spec_dst sets the source address while routing still picks
  // the way out.
  info.ipi_ifindex = 0;
  info.ipi_spec_dst.s_addr = source;
  std::memcpy(CMSG_DATA(cmsg), &info, sizeof info);

  ssize_t sent;
  do {
    sent = ::sendmsg(fd, &msg, MSG_DONTWAIT | MSG_NOSIGNAL);
  } while (sent < 0 && errno == EINTR);
  if (sent >= 0) return size_t(sent) == length ? SourceSendResult::kSent : SourceSendResult::kFailed;
  // These four errors can come from the chosen source, so a plain send may still work; a full
  // buffer (EAGAIN) lands in the default.
  switch (errno) {
    case EINVAL:
    case EADDRNOTAVAIL:
    case ENETUNREACH:
    case EHOSTUNREACH:
      return SourceSendResult::kFallback;
    default:
      return SourceSendResult::kFailed;
  }
}

bool send_plain(int fd, const void* data, size_t length, uint32_t address, uint16_t port) {
  if (fd < 0 || data == nullptr || length == 0) return false;
  const sockaddr_in to = endpoint(address, port);
  ssize_t sent;
  do {
    sent = ::sendto(fd, data, length, MSG_DONTWAIT | MSG_NOSIGNAL, reinterpret_cast<const sockaddr*>(&to),
                    sizeof to);
  } while (sent < 0 && errno == EINTR);
  return sent >= 0 && size_t(sent) == length;
}

}  // namespace kel::platform::net
