// The one-shot TCP exchange and the driver IPC request against scripted peers on loopback.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "observation/driver_ipc_client.h"
#include "observation/tcp_exchange.h"
#include "platform/net/connect_with_timeout.h"
#include "tests/observation/scripted_tcp_peer.h"
#include "tests/support/wait_for.h"

namespace {

using kel::driver::close_fd;
using kel::driver::send_request_with_timeout;
using kel::test::PeerRead;
using kel::test::PeerScript;
using kel::test::ScriptedTcpPeer;
using Clock = std::chrono::steady_clock;

// Takes the port in host order and converts it, so callers pass peer.port() as it is.
sockaddr_in loopback(uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return a;
}

// One exchange with the peer: connect, send request, one receive of at most limit bytes.
std::string exchange(uint16_t port, const std::string& request, int timeout_ms, size_t limit) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  std::string reply;
  // A failed connection leaves reply empty, so the caller sees the same result as for a peer that
  // says nothing. The socket is closed either way.
  if (kel::platform::net::connect_with_timeout(fd, loopback(port), std::chrono::milliseconds(timeout_ms)))
    reply = send_request_with_timeout(fd, request, timeout_ms, limit);
  close_fd(fd);
  return reply;
}

// A port on loopback where nothing listens.
uint16_t closed_port() {
  // Binding to port 0 lets the system pick a free port, getsockname reads which one, and closing
  // gives it back. As listen is never called, a connection there is refused.
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a = loopback(0);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
}

TEST(TcpExchangeNet, ReplyOfOneSegmentIsReturnedWhole) {
  ASSERT_TRUE(kel::test::in_test_namespace()) << "run through tests/netns-run";
  ScriptedTcpPeer peer(PeerScript{{{"{\"ok\":1}"}}, true, PeerRead::kOnce});
  ASSERT_TRUE(peer.ok());
  EXPECT_EQ(exchange(peer.port(), "ping\n", 150, 4096), "{\"ok\":1}");
}

// The time limit on connecting must not leave O_NONBLOCK set, whether the connection succeeds or
// is refused, since later calls on the socket would then return without waiting.
TEST(TcpExchangeNet, ConnectLeavesTheSocketBlocking) {
  ScriptedTcpPeer peer(PeerScript{{}, false, PeerRead::kOnce});
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_TRUE(kel::platform::net::connect_with_timeout(fd, loopback(peer.port()), std::chrono::milliseconds(100)));
  EXPECT_EQ(::fcntl(fd, F_GETFL, 0) & O_NONBLOCK, 0);
  close_fd(fd);
  // close_fd also resets the caller's variable. Without that, a second close could hit a
  // descriptor that has since been given to something else.
  EXPECT_EQ(fd, -1);
  close_fd(fd);  // a second close does nothing
  EXPECT_EQ(fd, -1);

  fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  EXPECT_FALSE(kel::platform::net::connect_with_timeout(fd, loopback(closed_port()), std::chrono::milliseconds(100)));
  EXPECT_EQ(::fcntl(fd, F_GETFL, 0) & O_NONBLOCK, 0);
  close_fd(fd);
}

// The connection stays open without a byte, so only the time-out ends the receive; the lower bound
// leaves 10 ms for timer rounding.
TEST(TcpExchangeNet, SilentPeerGivesEmptyAfterTheTimeOut) {
  ScriptedTcpPeer peer(PeerScript{{}, false, PeerRead::kOnce});
  const auto start = Clock::now();
  EXPECT_EQ(exchange(peer.port(), "{\"cmd\":\"telemetry\"}\n", 100, 4096), "");
  const auto took = Clock::now() - start;
  EXPECT_GE(took, std::chrono::milliseconds(90));
  EXPECT_LT(took, std::chrono::seconds(3));
}

TEST(TcpExchangeNet, PeerThatClosesWithoutAReplyGivesEmpty) {
  ScriptedTcpPeer peer(PeerScript{{}, true, PeerRead::kOnce});
  EXPECT_EQ(exchange(peer.port(), "x", 100, 4096), "");
}

// The exchange makes a single receive and does not look for the end of the JSON. The second part
// is held back for 300 ms, twice the time-out, so it cannot arrive together with the first.
TEST(TcpExchangeNet, ReplySplitOverTwoSegmentsYieldsOnlyTheFirst) {
  ScriptedTcpPeer peer(PeerScript{{{"{\"tx_packets\":5,"}, {"\"rx_packets\":6}", 300}}, true, PeerRead::kOnce});
  EXPECT_EQ(exchange(peer.port(), "x", 150, 4096), "{\"tx_packets\":5,");
}

// The first 4096 of the 5000 bytes are returned and the other 904 are dropped; a reply over the
// limit is cut, not refused.
TEST(TcpExchangeNet, ReplyLongerThanTheLimitIsCutAtTheLimit) {
  const std::string big(5000, 'a');
  ScriptedTcpPeer peer(PeerScript{{{big}}, true, PeerRead::kOnce});
  const std::string reply = exchange(peer.port(), "x", 150, 4096);
  EXPECT_EQ(reply, big.substr(0, 4096));
}

TEST(TcpExchangeNet, NothingListeningGivesEmpty) {
  EXPECT_EQ(kel::driver::fetch_driver_ipc_telemetry(closed_port()), "");
}

TEST(DriverIpcClientNet, SendsTheTwentyByteRequestAndTakesOneReply) {
  ScriptedTcpPeer peer(PeerScript{{{"{\"tx_packets\":9}"}}, true, PeerRead::kOnce});
  const std::string reply = kel::driver::fetch_driver_ipc_telemetry(peer.port());
  EXPECT_EQ(reply, "{\"tx_packets\":9}");
  // The request must be in the peer's list before front() is called, which is undefined on an
  // empty vector.
  ASSERT_TRUE(kel::test::wait_for([&] { return !peer.requests().empty(); }, std::chrono::seconds(2)));
  peer.stop();
  EXPECT_EQ(peer.requests().front(), "{\"cmd\":\"telemetry\"}\n");
  // The 20 bytes are 19 for the JSON text and one for the line feed that ends it.
  EXPECT_EQ(kel::driver::kDriverIpcTelemetryRequest.size(), 20u);
}

// Connecting and receiving may each use up a time-out. The 3 s bound is loose and only catches a
// call that hangs.
TEST(DriverIpcClientNet, SilentDriverCountsAsNoAnswerWithinTwoTimeOuts) {
  ScriptedTcpPeer peer(PeerScript{{}, false, PeerRead::kOnce});
  const auto start = Clock::now();
  EXPECT_EQ(kel::driver::fetch_driver_ipc_telemetry(peer.port()), "");
  EXPECT_LT(Clock::now() - start, std::chrono::seconds(3));
}

}  // namespace
