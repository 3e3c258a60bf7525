/*
 * Thin wrappers that set or read one property of a socket; a negative descriptor is reported as a
 * plain failure before the system is called.
 */
#include "platform/net/socket_tuning.h"

#include <netinet/in.h>
#include <sys/socket.h>

namespace kel::platform::net {
namespace {

bool set_int(int fd, int level, int option, int value) {
  return fd >= 0 && ::setsockopt(fd, level, option, &value, sizeof value) == 0;
}

}  // namespace

bool set_send_buffer(int fd, int bytes) { return set_int(fd, SOL_SOCKET, SO_SNDBUF, bytes); }

bool set_receive_buffer(int fd, int bytes) { return set_int(fd, SOL_SOCKET, SO_RCVBUF, bytes); }

bool set_type_of_service(int fd, int tos) { return set_int(fd, IPPROTO_IP, IP_TOS, tos); }

uint16_t bound_port(int fd) {
  if (fd < 0) return 0;
  sockaddr_in local{};
  socklen_t length = sizeof local;
  // The port field is read only from an IPv4 address; an IPv4 socket not bound yet passes here and
  // reports port 0.
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &length) != 0 || local.sin_family != AF_INET) return 0;
  return ntohs(local.sin_port);
}

}  // namespace kel::platform::net
