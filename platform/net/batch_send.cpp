#include "platform/net/batch_send.h"

#include <netinet/in.h>
#include <sys/socket.h>

#include <atomic>
#include <cerrno>
#include <cstring>

namespace kel::platform::net {
namespace {

// Set once the system has answered sendmmsg with "not implemented"; single sends from then on.
std::atomic<bool> g_no_sendmmsg{false};

SourceSendResult send_single(int fd, const OutgoingDatagram& d, uint32_t address, uint16_t port, uint32_t source) {
  if (source != 0) return send_from_source(fd, d.data, d.length, address, port, source);
  return send_plain(fd, d.data, d.length, address, port) ? SourceSendResult::kSent : SourceSendResult::kFailed;
}

}  // namespace

BatchSendResult send_batch(int fd, const OutgoingDatagram* datagrams, size_t count, uint32_t address, uint16_t port,
                           uint32_t source) {
  BatchSendResult result;
  if (count == 0) return result;
  if (fd < 0 || datagrams == nullptr) {
    result.stop = SourceSendResult::kFailed;
    return result;
  }
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_addr.s_addr = address;
  to.sin_port = htons(port);
  // One source record serves every message: the kernel only reads it.
  alignas(cmsghdr) unsigned char control[CMSG_SPACE(sizeof(in_pktinfo))] = {};
  if (source != 0) {
    cmsghdr* cmsg = reinterpret_cast<cmsghdr*>(control);
    cmsg->cmsg_level = IPPROTO_IP;
    cmsg->cmsg_type = IP_PKTINFO;
    cmsg->cmsg_len = CMSG_LEN(sizeof(in_pktinfo));
    in_pktinfo info{};
    info.ipi_spec_dst.s_addr = source;
    std::memcpy(CMSG_DATA(cmsg), &info, sizeof info);
  }
  mmsghdr messages[kMaxSendBatch];
  iovec vectors[kMaxSendBatch];

  while (result.sent < count) {
    const OutgoingDatagram* first = datagrams + result.sent;
    if (first->data == nullptr || first->length == 0) {
      result.stop = SourceSendResult::kFailed;
      return result;
    }
    if (!g_no_sendmmsg.load(std::memory_order_relaxed)) {
      // Up to the first empty datagram: it is refused on its own when the batch reaches it.
      size_t n = 0;
      while (n < kMaxSendBatch && result.sent + n < count && first[n].data != nullptr && first[n].length != 0) {
        vectors[n] = iovec{const_cast<void*>(first[n].data), first[n].length};
        std::memset(&messages[n], 0, sizeof messages[n]);
        messages[n].msg_hdr.msg_name = &to;
        messages[n].msg_hdr.msg_namelen = sizeof to;
        messages[n].msg_hdr.msg_iov = &vectors[n];
        messages[n].msg_hdr.msg_iovlen = 1;
        if (source != 0) {
          messages[n].msg_hdr.msg_control = control;
          messages[n].msg_hdr.msg_controllen = sizeof control;
        }
        ++n;
      }
      int got;
      do {
        ++result.calls;
        got = ::sendmmsg(fd, messages, unsigned(n), MSG_DONTWAIT | MSG_NOSIGNAL);
      } while (got < 0 && errno == EINTR);
      if (got < 0 && errno == ENOSYS) {
        g_no_sendmmsg.store(true, std::memory_order_relaxed);
        continue;
      }
      if (got > 0) {
        // A datagram goes whole or not at all; a short count means the system stopped at the next
        // one and kept its reason, which the next call from there reports.
        for (size_t i = 0; i < size_t(got); ++i) {
          if (messages[i].msg_len != first[i].length) {
            result.sent += i;
            result.stop = SourceSendResult::kFailed;
            return result;
          }
        }
        result.sent += size_t(got);
        continue;
      }
    }
    // No sendmmsg, or it refused the first datagram: sent alone, that one goes after all or says
    // why not.
    ++result.calls;
    const SourceSendResult r = send_single(fd, *first, address, port, source);
    if (r != SourceSendResult::kSent) {
      result.stop = r;
      return result;
    }
    ++result.sent;
  }
  return result;
}

}  // namespace kel::platform::net
