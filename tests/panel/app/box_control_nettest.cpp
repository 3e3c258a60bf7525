/*
 * Sends control datagrams through a real UDP socket on the loopback address and compares the
 * received bytes with the expected wire form. The receiver is bound before the first send, so port
 * 6138 must be free on the machine.
 */
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <vector>

#include "panel/app/box_control_routes.h"

namespace kel::driver {
namespace {

TEST(BoxControlDatagram, SixteenBytesReachUdpPort6138) {
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(fd, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(6138);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(fd, reinterpret_cast<const sockaddr*>(&a), sizeof a), 0);
  // Makes a lost datagram fail the test after two seconds instead of blocking it forever.
  const timeval tv{2, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);

  struct Case {
    ControlDatagram datagram;
    std::vector<uint8_t> bytes;
  };
  // The type starts at byte 4 and the value at byte 8, low byte first: 96000 is 0x17700, hence 00
  // 77 01.
  const Case cases[] = {
      {make_control(ControlType::LatencyMode, 1), {'K', 'E', 'R', 'C', 15, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0}},
      {make_control(ControlType::ResetPlayout, 0), {'K', 'E', 'R', 'C', 16, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}},
      {make_control(ControlType::RateRequest, 96000), {'K', 'E', 'R', 'C', 7, 0, 0, 0, 0x00, 0x77, 0x01, 0, 0, 0, 0, 0}},
  };
  for (const Case& c : cases) {
    std::string detail;
    ASSERT_TRUE(send_control_datagram("127.0.0.1", c.datagram, &detail)) << detail;
    // Larger than a datagram, so one that is too long shows in n rather than being cut to 16.
    uint8_t got[64];
    const ssize_t n = ::recv(fd, got, sizeof got, 0);
    ASSERT_EQ(n, 16);
    EXPECT_EQ(std::vector<uint8_t>(got, got + 16), c.bytes);
  }
  ::close(fd);
  // A host name is refused, and the detail gives it back.
  std::string detail;
  EXPECT_FALSE(send_control_datagram("box.local", make_control(ControlType::ResetPlayout, 0), &detail));
  EXPECT_EQ(detail, "box.local");
}

}  // namespace
}  // namespace kel::driver
