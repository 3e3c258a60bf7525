/*
 * Receives bursts of datagrams through recvmmsg and translates the kernel's message headers and
 * control records into slots. Both public receives share one routine and differ only in the flag
 * that decides about waiting. The kernel writes payloads straight into the callers' buffers, which
 * must stay valid during the call. Receive times depend on enable_receive_timestamps having
 * succeeded on the socket beforehand.
 */
#include "platform/net/batch_receive.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <cerrno>
#include <cstring>

namespace kel::platform::net {

bool enable_receive_timestamps(int fd) {
  const int on = 1;
  return fd >= 0 && ::setsockopt(fd, SOL_SOCKET, SO_TIMESTAMP, &on, sizeof on) == 0;
}

// The buffers and capacities stay as the caller set them. A receive leaves a slot's sender or
// interface untouched when the kernel supplies none, so clearing first keeps values of an earlier
// datagram from lingering.
void reset_receive_slots(ReceiveSlot* slots, size_t n) {
  if (slots == nullptr) return;
  for (size_t i = 0; i < n; ++i) {
    slots[i].length = 0;
    slots[i].source_address = 0;
    slots[i].source_port = 0;
    slots[i].receive_time_us = 0;
    slots[i].time_source = ReceiveTimeSource::kNone;
    slots[i].ifindex = 0;
  }
}

void read_receive_control(const void* control, size_t control_length, bool truncated, ReceiveSlot& slot) {
  slot.receive_time_us = 0;
  // With cut control data the timestamp branch below is skipped, so this source value stands,
  // though an intact interface record is still read.
  slot.time_source = truncated ? ReceiveTimeSource::kControlTruncated : ReceiveTimeSource::kNone;
  if (control == nullptr || control_length < sizeof(cmsghdr)) return;
  // Walk the records by hand so that every length is checked against what the kernel returned.
  const auto* base = static_cast<const uint8_t*>(control);
  size_t offset = 0;
  for (int records = 0; records < 8 && offset + sizeof(cmsghdr) <= control_length; ++records) {
    cmsghdr header;
    // Copying the header out avoids any demand on the alignment of the control pointer.
    std::memcpy(&header, base + offset, sizeof header);
    // A length below the header size could stall the walk, and one beyond the remaining bytes
    // would read past the buffer; either ends it.
    if (header.cmsg_len < sizeof(cmsghdr) || header.cmsg_len > control_length - offset) break;
    const uint8_t* data = base + offset + CMSG_LEN(0);
    const size_t data_length = header.cmsg_len - CMSG_LEN(0);
    if (!truncated && header.cmsg_level == SOL_SOCKET && header.cmsg_type == SCM_TIMESTAMP &&
        data_length >= sizeof(timeval)) {
      timeval tv;
      std::memcpy(&tv, data, sizeof tv);
      if (tv.tv_sec > 0 && tv.tv_usec >= 0 && tv.tv_usec < 1'000'000) {
        slot.receive_time_us = int64_t(tv.tv_sec) * 1'000'000 + int64_t(tv.tv_usec);
        slot.time_source = ReceiveTimeSource::kKernel;
      }
    } else if (header.cmsg_level == IPPROTO_IP && header.cmsg_type == IP_PKTINFO &&
               data_length >= sizeof(in_pktinfo)) {
      in_pktinfo info;
      std::memcpy(&info, data, sizeof info);
      slot.ifindex = info.ipi_ifindex > 0 ? uint32_t(info.ipi_ifindex) : 0;
    }
    // Records start at aligned offsets: on 64-bit Linux an interface record of 28 bytes moves the
    // offset by 32.
    offset += CMSG_ALIGN(header.cmsg_len);
  }
}

namespace {

size_t receive_with_flags(int fd, ReceiveSlot* slots, size_t n, int flags) {
  if (fd < 0 || slots == nullptr || n == 0) return 0;
  // The cap keeps every index inside the fixed stack arrays.
  if (n > kMaxReceiveBatch) n = kMaxReceiveBatch;
  mmsghdr messages[kMaxReceiveBatch];
  iovec vectors[kMaxReceiveBatch];
  sockaddr_in sources[kMaxReceiveBatch];
  alignas(cmsghdr) uint8_t controls[kMaxReceiveBatch][kReceiveControlBytes];
  // The kernel overwrites the name and control lengths in these headers, so they are filled in
  // afresh for each call.
  for (size_t i = 0; i < n; ++i) {
    vectors[i] = iovec{slots[i].data, slots[i].capacity};
    std::memset(&messages[i], 0, sizeof messages[i]);
    std::memset(&sources[i], 0, sizeof sources[i]);
    messages[i].msg_hdr.msg_name = &sources[i];
    messages[i].msg_hdr.msg_namelen = sizeof sources[i];
    messages[i].msg_hdr.msg_iov = &vectors[i];
    messages[i].msg_hdr.msg_iovlen = 1;
    messages[i].msg_hdr.msg_control = controls[i];
    messages[i].msg_hdr.msg_controllen = kReceiveControlBytes;
  }
  int got;
  do {
    got = ::recvmmsg(fd, messages, unsigned(n), flags, nullptr);
  } while (got < 0 && errno == EINTR);
  if (got <= 0) return 0;
  for (size_t i = 0; i < size_t(got); ++i) {
    const msghdr& m = messages[i].msg_hdr;
    ReceiveSlot& slot = slots[i];
    // A datagram larger than its buffer gets length 0 instead of a partial payload, yet it still
    // counts in the returned number.
    slot.length = (m.msg_flags & MSG_TRUNC) != 0 ? 0 : size_t(messages[i].msg_len);
    if (m.msg_namelen >= sizeof(sockaddr_in) && sources[i].sin_family == AF_INET) {
      slot.source_address = sources[i].sin_addr.s_addr;
      slot.source_port = ntohs(sources[i].sin_port);
    }
    read_receive_control(controls[i], m.msg_controllen, (m.msg_flags & MSG_CTRUNC) != 0, slot);
  }
  return size_t(got);
}

}  // namespace

// MSG_WAITFORONE lets the first datagram block and makes the rest of the same call non-blocking.
size_t receive_batch(int fd, ReceiveSlot* slots, size_t n) { return receive_with_flags(fd, slots, n, MSG_WAITFORONE); }

size_t receive_queued(int fd, ReceiveSlot* slots, size_t n) { return receive_with_flags(fd, slots, n, MSG_DONTWAIT); }

}  // namespace kel::platform::net
