/*
 * Feeds hand-built control data to read_receive_control and checks what it stores in a
 * ReceiveSlot. ControlBuilder lays records end to end in a byte buffer, so the tests need no
 * socket and can offer times the kernel would not send. One slot is reused across the refusal
 * cases, so a call must set the time source afresh rather than leave the last one standing.
 */
#include "platform/net/batch_receive.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <gtest/gtest.h>

#include <cstring>

namespace kel::platform::net {
namespace {

// Control data as the kernel lays it out: records of the given level, type and payload.
struct ControlBuilder {
  alignas(cmsghdr) uint8_t bytes[256] = {};
  size_t used = 0;
  void add(int level, int type, const void* data, size_t length) {
    cmsghdr h{};
    h.cmsg_level = level;
    h.cmsg_type = type;
    h.cmsg_len = CMSG_LEN(length);
    // The payload starts at CMSG_LEN(0), the aligned header size, while used grows by CMSG_SPACE,
    // whose padding keeps the next header aligned. On 64-bit Linux the 12-byte in_pktinfo has
    // length 28 but takes up 32 bytes.
    std::memcpy(bytes + used, &h, sizeof h);
    std::memcpy(bytes + used + CMSG_LEN(0), data, length);
    used += CMSG_SPACE(length);
  }
};

TEST(ReadReceiveControl, KernelTimestampAndArrivalInterfaceAreRead) {
  ControlBuilder c;
  const timeval tv{1'700'000'000, 250'000};
  c.add(SOL_SOCKET, SCM_TIMESTAMP, &tv, sizeof tv);
  in_pktinfo info{};
  info.ipi_ifindex = 4;
  c.add(IPPROTO_IP, IP_PKTINFO, &info, sizeof info);
  ReceiveSlot slot;
  read_receive_control(c.bytes, c.used, false, slot);
  EXPECT_EQ(slot.time_source, ReceiveTimeSource::kKernel);
  EXPECT_EQ(slot.receive_time_us, 1'700'000'000'250'000);
  EXPECT_EQ(slot.ifindex, 4u);
}

TEST(ReadReceiveControl, TruncatedOrMissingOrImplausibleTimesGiveNone) {
  ControlBuilder c;
  const timeval tv{1'700'000'000, 250'000};
  c.add(SOL_SOCKET, SCM_TIMESTAMP, &tv, sizeof tv);
  ReceiveSlot slot;
  read_receive_control(c.bytes, c.used, true, slot);
  EXPECT_EQ(slot.time_source, ReceiveTimeSource::kControlTruncated);
  EXPECT_EQ(slot.receive_time_us, 0);

  read_receive_control(nullptr, 0, false, slot);
  EXPECT_EQ(slot.time_source, ReceiveTimeSource::kNone);

  ControlBuilder bad;
  // Microseconds must stay below 1,000,000, so this time is one past the range.
  const timeval odd{1, 1'000'000};
  bad.add(SOL_SOCKET, SCM_TIMESTAMP, &odd, sizeof odd);
  read_receive_control(bad.bytes, bad.used, false, slot);
  EXPECT_EQ(slot.time_source, ReceiveTimeSource::kNone);

  // A record whose length runs past the control data is not read.
  read_receive_control(c.bytes, c.used - 8, false, slot);
  EXPECT_EQ(slot.time_source, ReceiveTimeSource::kNone);
}

}  // namespace
}  // namespace kel::platform::net
