/*
 * Opens, configures and uses IPv4 UDP sockets, with the kernel's ancillary records carrying what a
 * plain send or receive can't express. Nothing is stored here between calls: the setters change
 * the kernel's socket, and the send and receive functions then depend on those settings.
 * receive_datagram reports the arrival interface only after enable_receive_interface, the receive
 * time only after enable_receive_time_ns, and waits as long as set_receive_timeout allows.
 * take_send_time_ns likewise needs enable_send_time_ns before the send.
 */
#include "platform/net/udp_socket_options.h"

#include <arpa/inet.h>
#include <net/if.h>
#include <linux/net_tstamp.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>

namespace kel::platform::net {
namespace {

bool set_int_option(int fd, int level, int option, int value) {
  return fd >= 0 && ::setsockopt(fd, level, option, &value, sizeof value) == 0;
}

// The error number comes in as an argument, fixed before the string work here can change errno.
std::string reason(const char* what, int err) { return std::string(what) + ": " + std::strerror(err); }

// The address is stored as given because callers pass network order; only the port is converted.
sockaddr_in ipv4_endpoint(uint32_t address, uint16_t port) {
  sockaddr_in sin{};
  sin.sin_family = AF_INET;
  sin.sin_addr.s_addr = address;
  sin.sin_port = htons(port);
  return sin;
}

}  // namespace

int open_udp_socket(std::string& error) {
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, IPPROTO_UDP);
  if (fd < 0) error = reason("socket", errno);
  return fd;
}

void close_socket(int fd) {
  if (fd >= 0) ::close(fd);
}

// Both options are tried even when the first fails. They affect binding, so they must be set
// before bind_wildcard.
bool set_address_and_port_reuse(int fd) {
  const bool address = set_int_option(fd, SOL_SOCKET, SO_REUSEADDR, 1);
  const bool port = set_int_option(fd, SOL_SOCKET, SO_REUSEPORT, 1);
  return address && port;
}

bool enable_broadcast(int fd) { return set_int_option(fd, SOL_SOCKET, SO_BROADCAST, 1); }

bool enable_receive_interface(int fd) { return set_int_option(fd, IPPROTO_IP, IP_PKTINFO, 1); }

// Port 0 lets the system pick a free port. A negative descriptor is reported as EBADF, since errno
// would then hold some unrelated earlier error.
bool bind_wildcard(int fd, uint16_t port, std::string& error) {
  const sockaddr_in sin = ipv4_endpoint(htonl(INADDR_ANY), port);
  if (fd >= 0 && ::bind(fd, reinterpret_cast<const sockaddr*>(&sin), sizeof sin) == 0) return true;
  error = reason("bind", fd >= 0 ? errno : EBADF);
  return false;
}

bool join_multicast_group(int fd, uint32_t group, uint32_t interface_address) {
  if (fd < 0) return false;
  ip_mreq mreq{};
  mreq.imr_multiaddr.s_addr = group;
  mreq.imr_interface.s_addr = interface_address;
  return ::setsockopt(fd, IPPROTO_IP, IP_ADD_MEMBERSHIP, &mreq, sizeof mreq) == 0;
}

bool set_receive_timeout(int fd, uint32_t timeout_us) {
  if (fd < 0) return false;
  timeval tv{};
  // Splits the time because tv_usec must stay below one million: 1,500,000 gives 1 s and 500,000
  // us. A value of 0 gives a zero timeval, which means waiting without a limit.
  tv.tv_sec = time_t(timeout_us / 1'000'000u);
  tv.tv_usec = suseconds_t(timeout_us % 1'000'000u);
  return ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv) == 0;
}

uint32_t interface_index(const char* name) {
  if (name == nullptr || name[0] == '\0') return 0;
  return ::if_nametoindex(name);
}

bool send_datagram(int fd, const void* data, size_t length, uint32_t address, uint16_t port, uint32_t ifindex,
                   uint32_t source) {
  if (fd < 0) return false;
  sockaddr_in to = ipv4_endpoint(address, port);
  iovec iov{const_cast<void*>(data), length};
  msghdr msg{};
  msg.msg_name = &to;
  msg.msg_namelen = sizeof to;
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;

  alignas(cmsghdr) unsigned char control[CMSG_SPACE(sizeof(in_pktinfo))] = {};
  // With both values 0 no control record is attached, and the routing table picks the interface
  // and source.
  if (ifindex != 0 || source != 0) {
    msg.msg_control = control;
    msg.msg_controllen = sizeof control;
    cmsghdr* cmsg = CMSG_FIRSTHDR(&msg);
    cmsg->cmsg_level = IPPROTO_IP;
    cmsg->cmsg_type = IP_PKTINFO;
    cmsg->cmsg_len = CMSG_LEN(sizeof(in_pktinfo));
    in_pktinfo info{};
    // A field left 0 leaves that one choice to the system, so index and source can be given
    // separately.
    info.ipi_ifindex = int(ifindex);
    info.ipi_spec_dst.s_addr = source;
    std::memcpy(CMSG_DATA(cmsg), &info, sizeof info);
  }

  ssize_t sent;
  do {
    // A full send buffer gives false instead of a wait; only an interrupted call is repeated.
    sent = ::sendmsg(fd, &msg, MSG_DONTWAIT | MSG_NOSIGNAL);
  } while (sent < 0 && errno == EINTR);
  return sent >= 0 && size_t(sent) == length;
}

ReceiveStatus receive_datagram(int fd, void* buffer, size_t capacity, ReceivedDatagramInfo& info) {
  // Reset first, so a failed receive leaves the defaults and not the values of an earlier
  // datagram.
  info = ReceivedDatagramInfo{};
  if (fd < 0) return ReceiveStatus::kError;
  sockaddr_in from{};
  iovec iov{buffer, capacity};
  alignas(cmsghdr) unsigned char control[256];
  msghdr msg{};
  msg.msg_name = &from;
  msg.msg_namelen = sizeof from;
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  msg.msg_control = control;
  msg.msg_controllen = sizeof control;

  const ssize_t got = ::recvmsg(fd, &msg, 0);
  // An expired receive time-out shows up as EAGAIN. An interrupted wait counts as kError and isn't
  // restarted here.
  if (got < 0) return (errno == EAGAIN || errno == EWOULDBLOCK) ? ReceiveStatus::kTimedOut : ReceiveStatus::kError;

  info.length = size_t(got) < capacity ? size_t(got) : capacity;
  if (msg.msg_namelen >= sizeof from && from.sin_family == AF_INET) {
    info.source_address = from.sin_addr.s_addr;
    info.source_port = ntohs(from.sin_port);
  }
  // The first arrival-interface record names the interface; none leaves 0. The same for the
  // receive time.
  bool have_interface = false;
  // When the kernel had to cut the control data, the time counts as already taken, so
  // receive_time_ns stays 0.
  bool have_time = (msg.msg_flags & MSG_CTRUNC) != 0;
  for (cmsghdr* cmsg = CMSG_FIRSTHDR(&msg); cmsg != nullptr; cmsg = CMSG_NXTHDR(&msg, cmsg)) {
    if (info.tos < 0 && cmsg->cmsg_level == IPPROTO_IP && cmsg->cmsg_type == IP_TOS && cmsg->cmsg_len >= CMSG_LEN(1)) {
      info.tos = *CMSG_DATA(cmsg);
      continue;
    }
    if (!have_interface && cmsg->cmsg_level == IPPROTO_IP && cmsg->cmsg_type == IP_PKTINFO) {
      have_interface = true;
      // A record too short to hold the structure still counts as the first one, so ifindex stays
      // 0.
      if (cmsg->cmsg_len < CMSG_LEN(sizeof(in_pktinfo))) continue;
      in_pktinfo pkt{};
      // Copied out, not read through a cast pointer, because the record's data need not be aligned
      // for the structure.
      std::memcpy(&pkt, CMSG_DATA(cmsg), sizeof pkt);
      info.ifindex = pkt.ipi_ifindex > 0 ? uint32_t(pkt.ipi_ifindex) : 0;
    } else if (!have_time && cmsg->cmsg_level == SOL_SOCKET && cmsg->cmsg_type == SCM_TIMESTAMPNS) {
      have_time = true;
      if (cmsg->cmsg_len < CMSG_LEN(sizeof(timespec))) continue;
      timespec ts{};
      std::memcpy(&ts, CMSG_DATA(cmsg), sizeof ts);
      // Only a normalized time after the epoch is accepted, so 0 keeps meaning "no time". For
      // example, 2 s and 500 ns become 2,000,000,500.
      if (ts.tv_sec > 0 && ts.tv_nsec >= 0 && ts.tv_nsec < 1'000'000'000)
        info.receive_time_ns = int64_t(ts.tv_sec) * 1'000'000'000 + int64_t(ts.tv_nsec);
    }
  }
  return ReceiveStatus::kDatagram;
}

bool enable_receive_time_ns(int fd) { return set_int_option(fd, SOL_SOCKET, SO_TIMESTAMPNS, 1); }

bool enable_send_time_ns(int fd) {
  // OPT_TSONLY makes the queue return the time stamp without the sent payload, so the reader needs
  // no datagram-sized buffer.
  const int flags = SOF_TIMESTAMPING_TX_SOFTWARE | SOF_TIMESTAMPING_SOFTWARE | SOF_TIMESTAMPING_OPT_TSONLY;
  return set_int_option(fd, SOL_SOCKET, SO_TIMESTAMPING, flags);
}

int64_t take_send_time_ns(int fd, int timeout_ms) {
  if (fd < 0) return 0;
  pollfd p{fd, 0, 0};  // error-queue entries always report POLLERR
  // poll takes a negative time as an endless wait, so it is turned into 0, a look without waiting.
  if (::poll(&p, 1, timeout_ms < 0 ? 0 : timeout_ms) <= 0 || (p.revents & POLLERR) == 0) return 0;
  alignas(cmsghdr) unsigned char control[256];
  unsigned char data[64];
  iovec iov{data, sizeof data};
  msghdr msg{};
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  msg.msg_control = control;
  msg.msg_controllen = sizeof control;
  // Takes one entry off the socket's error queue; ordinary received datagrams are left where they
  // are.
  if (::recvmsg(fd, &msg, MSG_ERRQUEUE | MSG_DONTWAIT) < 0) return 0;
  for (cmsghdr* cmsg = CMSG_FIRSTHDR(&msg); cmsg != nullptr; cmsg = CMSG_NXTHDR(&msg, cmsg)) {
    // Records of other kinds are passed over; the first time-stamp record decides the result, even
    // when it is unusable.
    if (cmsg->cmsg_level != SOL_SOCKET || cmsg->cmsg_type != SCM_TIMESTAMPING) continue;
    if (cmsg->cmsg_len < CMSG_LEN(sizeof(timespec))) break;
    timespec ts{};  // the first of the three is the software time stamp
    std::memcpy(&ts, CMSG_DATA(cmsg), sizeof ts);
    if (ts.tv_sec > 0 && ts.tv_nsec >= 0 && ts.tv_nsec < 1'000'000'000)
      return int64_t(ts.tv_sec) * 1'000'000'000 + int64_t(ts.tv_nsec);
    break;
  }
  return 0;
}

bool set_address_reuse(int fd) { return set_int_option(fd, SOL_SOCKET, SO_REUSEADDR, 1); }

bool set_multicast_interface(int fd, uint32_t interface_address) {
  if (fd < 0) return false;
  in_addr address{};
  address.s_addr = interface_address;
  return ::setsockopt(fd, IPPROTO_IP, IP_MULTICAST_IF, &address, sizeof address) == 0;
}

bool set_network_service_type(int fd, int service_type) {
  // The socket priority stands in for the service type: it picks the queueing band on the way out.
  static constexpr int kPriority[] = {0, 2, 6, 5, 6, 4, 5, 6, 4};
  // The table has nine entries, so types 0 to 8 are valid: 4 gives priority 6 and 9 is refused.
  // The priorities stay within 0 to 6, which Linux accepts without extra privilege.
  if (service_type < 0 || service_type >= int(sizeof kPriority / sizeof kPriority[0])) return false;
  return set_int_option(fd, SOL_SOCKET, SO_PRIORITY, kPriority[service_type]);
}

}  // namespace kel::platform::net
