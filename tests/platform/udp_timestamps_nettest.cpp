// Kernel send and receive times of UDP datagrams, on loopback inside the test's network namespace.
#include <arpa/inet.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "platform/host_time.h"
#include "platform/net/udp_socket_options.h"

namespace kel::platform::net {
namespace {

// Both receiving tests bind this port. Each receiver is closed at the end of its test, which frees
// the port for the next.
constexpr uint16_t kPort = 47319;

// Ties a descriptor to a scope, so a failed ASSERT that leaves the test still closes it. The
// constructor uses EXPECT because ASSERT returns from the function, which a constructor does not
// permit.
struct Socket {
  int fd = -1;
  Socket() {
    std::string error;
    fd = open_udp_socket(error);
    EXPECT_GE(fd, 0) << error;
  }
  ~Socket() { close_socket(fd); }
};

TEST(UdpTimestamps, ReceiveAndSendTimesLieBetweenTheClockReadingsAround) {
  Socket receiver;
  Socket sender;
  std::string error;
  ASSERT_TRUE(bind_wildcard(receiver.fd, kPort, error)) << error;
  ASSERT_TRUE(set_receive_timeout(receiver.fd, 1'000'000));
  // Both times are switched on before the send, since the kernel stamps a datagram as it passes
  // and not when it is read.
  ASSERT_TRUE(enable_receive_time_ns(receiver.fd));
  ASSERT_TRUE(enable_send_time_ns(sender.fd));

  const uint8_t payload[44] = {1, 2, 3};
  // The two wall clock readings enclose the exchange, giving the chain before <= sent <= received
  // <= after. It holds only while the wall clock is not set back during the test.
  const int64_t before = wall_ns();
  ASSERT_TRUE(send_datagram(sender.fd, payload, sizeof payload, htonl(INADDR_LOOPBACK), kPort, 0, 0));
  const int64_t sent = take_send_time_ns(sender.fd, 100);
  uint8_t buffer[64];
  ReceivedDatagramInfo info;
  ASSERT_EQ(receive_datagram(receiver.fd, buffer, sizeof buffer, info), ReceiveStatus::kDatagram);
  const int64_t after = wall_ns();

  EXPECT_EQ(info.length, sizeof payload);
  EXPECT_GE(sent, before);
  EXPECT_LE(sent, after);
  EXPECT_GE(info.receive_time_ns, sent);
  EXPECT_LE(info.receive_time_ns, after);
  // Each send's time is taken once.
  EXPECT_EQ(take_send_time_ns(sender.fd, 0), 0);
}

TEST(UdpTimestamps, WithoutBeingAskedThereAreNoTimes) {
  Socket receiver;
  Socket sender;
  std::string error;
  ASSERT_TRUE(bind_wildcard(receiver.fd, kPort, error)) << error;
  ASSERT_TRUE(set_receive_timeout(receiver.fd, 1'000'000));
  const uint8_t payload[8] = {};
  ASSERT_TRUE(send_datagram(sender.fd, payload, sizeof payload, htonl(INADDR_LOOPBACK), kPort, 0, 0));
  // Zero stands for no time, here because neither socket asked for one. An invalid descriptor
  // gives the same answer.
  EXPECT_EQ(take_send_time_ns(sender.fd, 10), 0);
  uint8_t buffer[16];
  ReceivedDatagramInfo info;
  ASSERT_EQ(receive_datagram(receiver.fd, buffer, sizeof buffer, info), ReceiveStatus::kDatagram);
  EXPECT_EQ(info.receive_time_ns, 0);
  EXPECT_EQ(take_send_time_ns(-1, 0), 0);
}

TEST(UdpSocketOptions, MulticastInterfaceReuseAndServiceTypeAreSet) {
  Socket s;
  EXPECT_TRUE(set_address_reuse(s.fd));
  EXPECT_TRUE(set_multicast_interface(s.fd, htonl(INADDR_LOOPBACK)));
  // Service type 3 shows up below as socket priority 5. The types 9 and -1 are refused, and since
  // the priority is read after those calls, it also shows that they changed nothing.
  EXPECT_TRUE(set_network_service_type(s.fd, 3));
  EXPECT_FALSE(set_network_service_type(s.fd, 9));
  EXPECT_FALSE(set_network_service_type(s.fd, -1));
  EXPECT_FALSE(set_multicast_interface(-1, 0));
  int reuse = 0;
  socklen_t len = sizeof reuse;
  ASSERT_EQ(::getsockopt(s.fd, SOL_SOCKET, SO_REUSEADDR, &reuse, &len), 0);
  EXPECT_EQ(reuse, 1);
  int priority = 0;
  // getsockopt writes the actual size back into len, so it is set again before the next call.
  len = sizeof priority;
  ASSERT_EQ(::getsockopt(s.fd, SOL_SOCKET, SO_PRIORITY, &priority, &len), 0);
  EXPECT_EQ(priority, 5);
}

}  // namespace
}  // namespace kel::platform::net
