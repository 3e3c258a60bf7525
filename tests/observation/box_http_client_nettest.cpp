// The box HTTP client against scripted HTTP peers on loopback.
#include <arpa/inet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "observation/box_http_client.h"
#include "observation/route_interface_binding.h"
#include "tests/observation/scripted_tcp_peer.h"
#include "tests/support/child_process.h"
#include "tests/support/peer_namespace.h"
#include "tests/support/temp_dir.h"
#include "tests/support/wait_for.h"

namespace {

using kel::driver::http_request;
using kel::test::PeerRead;
using kel::test::PeerScript;
using kel::test::ScriptedTcpPeer;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// The true makes the peer close once the bytes are sent, so the client meets the end of the reply
// at once. Scripts with false in that place keep the connection open and let the client run into
// its time-out.
PeerScript replies(std::string bytes) { return PeerScript{{{std::move(bytes)}}, true, PeerRead::kHead}; }

// Each row gets its own peer and one GET. A row that is not answered must give no value at all,
// while an error status such as 503 or a status line without a number still counts as an answer.
TEST(BoxHttpClientNet, ScriptedReplyTable) {
  ASSERT_TRUE(kel::test::in_test_namespace()) << "run through tests/netns-run";
  const std::string ok = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n\r\n{\"node_id\":\"sb-1\"}";
  struct Case {
    const char* name;
    std::string reply;
    // Counts the whole reply, head and body together: ok.size() lets the reply through, and one
    // byte less gives nothing rather than a shortened body.
    size_t cap;
    bool answered;
    int status;
    std::string body;
  };
  const Case cases[] = {
      {"reply of exactly the cap", ok, ok.size(), true, 200, "{\"node_id\":\"sb-1\"}"},
      {"one byte over the cap", ok, ok.size() - 1, false, 0, ""},
      {"status line and empty line only", "HTTP/1.1 204 No Content\r\n\r\n", 1024, true, 204, ""},
      {"bare line feeds", "HTTP/1.1 200 OK\nContent-Length: 2\n\n{}", 1024, false, 0, ""},
      {"no number after the space", "HTTP/1.1 OK\r\n\r\nfine", 1024, true, 0, "fine"},
      {"error status is a result", "HTTP/1.1 503 Busy\r\n\r\n{\"error\":1}", 1024, true, 503, "{\"error\":1}"},
      {"chunked body keeps its framing", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n2\r\n{}\r\n0\r\n\r\n",
       1024, true, 200, "2\r\n{}\r\n0\r\n\r\n"},
      {"not HTTP", "SSH-2.0-OpenSSH\r\n\r\n", 1024, false, 0, ""},
      {"nothing at all", "", 1024, false, 0, ""},
  };
  for (const Case& c : cases) {
    ScriptedTcpPeer peer(replies(c.reply));
    ASSERT_TRUE(peer.ok());
    const auto reply = http_request("GET", "127.0.0.1", peer.port(), "/api/v1/health", 500, "", c.cap);
    // Has to be fatal: the checks below dereference reply, which is only allowed when it holds a
    // value.
    ASSERT_EQ(reply.has_value(), c.answered) << c.name;
    if (!c.answered) continue;
    EXPECT_EQ(reply->status, c.status) << c.name;
    EXPECT_EQ(reply->body, c.body) << c.name;
  }
}

// The head is 19 bytes, so the reply has 100019. With that number as the cap the full body must
// come back, however many receives it takes; with 100018 the call must give nothing.
TEST(BoxHttpClientNet, LargeReplyAcrossManyReceivesAndTheCap) {
  const std::string body(100000, 'x');
  const std::string reply = "HTTP/1.1 200 OK\r\n\r\n" + body;
  {
    ScriptedTcpPeer peer(replies(reply));
    const auto got = http_request("GET", "127.0.0.1", peer.port(), "/api/v1/logs", 1000, "", reply.size());
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(got->body, body);
  }
  {
    ScriptedTcpPeer peer(replies(reply));
    EXPECT_FALSE(http_request("GET", "127.0.0.1", peer.port(), "/api/v1/logs", 1000, "", reply.size() - 1).has_value());
  }
}

// Compares whole requests, so a changed header, a changed order or an extra blank fails. The POST
// states a Content-Length of 0 for its empty body, the GET states none, and Host carries the port.
TEST(BoxHttpClientNet, RequestsCarryTheirHeadExactly) {
  ScriptedTcpPeer peer(replies("HTTP/1.1 200 OK\r\n\r\n{}"));
  ASSERT_TRUE(http_request("POST", "127.0.0.1", peer.port(), "/api/v1/reboot?confirm=1", 500, "", 1024).has_value());
  ASSERT_TRUE(http_request("GET", "127.0.0.1", peer.port(), "/api/v1/telemetry", 500, "", 1024).has_value());
  // Both entries must be there before they are read by index below, and the peer is stopped first
  // so that the list no longer grows.
  ASSERT_TRUE(kel::test::wait_for([&] { return peer.requests().size() == 2; }, 2s));
  peer.stop();
  const std::string port = std::to_string(peer.port());
  EXPECT_EQ(peer.requests()[0], "POST /api/v1/reboot?confirm=1 HTTP/1.1\r\nHost: 127.0.0.1:" + port +
                                    "\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(peer.requests()[1],
            "GET /api/v1/telemetry HTTP/1.1\r\nHost: 127.0.0.1:" + port + "\r\nConnection: close\r\n\r\n");
}

// The head is complete but the connection stays open and no length is given, so only the 200 ms
// time-out ends the call. What came until then is still a reply, with the cut body as it stands.
TEST(BoxHttpClientNet, StalledPeerGivesThePartialBodyAfterTheTimeOut) {
  PeerScript script{{{"HTTP/1.1 200 OK\r\n\r\n{\"part"}}, false, PeerRead::kHead};
  ScriptedTcpPeer peer(script);
  const auto start = Clock::now();
  const auto reply = http_request("GET", "127.0.0.1", peer.port(), "/api/v1/telemetry", 200, "", 4096);
  const auto took = Clock::now() - start;
  ASSERT_TRUE(reply.has_value());
  EXPECT_EQ(reply->status, 200);
  EXPECT_EQ(reply->body, "{\"part");
  // The lower bound leaves 10 ms for timer rounding; the wide upper bound only catches a call that
  // hangs.
  EXPECT_GE(took, 190ms);
  EXPECT_LT(took, 3s);
}

TEST(BoxHttpClientNet, TricklingPeerIsCutAtTwiceTheTimeOut) {
  // A byte every 50 ms keeps every single wait short of the 300 ms time-out; only the call's
  // deadline of 600 ms ends the exchange (the peer would trickle for 8 s).
  PeerScript script{{{"HTTP/1.1 200 OK\r\n\r\n"}, {"z"}}, false, PeerRead::kHead, 50};
  ScriptedTcpPeer peer(script);
  const auto start = Clock::now();
  // The cap of 1048576 bytes is far above what can trickle in here, so it cannot be what ends the
  // call.
  const auto reply = http_request("GET", "127.0.0.1", peer.port(), "/api/v1/logs", 300, "", 1 << 20);
  const auto took = Clock::now() - start;
  ASSERT_TRUE(reply.has_value());
  EXPECT_EQ(reply->status, 200);
  EXPECT_FALSE(reply->body.empty());
  // How many bytes arrive depends on timing, about 12 at one each 50 ms over 600 ms, so the body
  // is compared with as many z as it has itself.
  EXPECT_EQ(reply->body, std::string(reply->body.size(), 'z'));
  // 550 ms also rules out a cut after the single 300 ms time-out.
  EXPECT_GE(took, 550ms);
  EXPECT_LT(took, 4s);
}

// Covers both ways to get no reply: a connection that cannot be made, and one that is made but
// brings no byte. Without a complete head the time-out gives no value, unlike the stalled peer
// above.
TEST(BoxHttpClientNet, RefusedOrSilentPeersGiveNothing) {
  uint16_t port = 0;
  {
    ScriptedTcpPeer gone(replies(""));
    // The port outlives the peer, which is destroyed at the end of this block, so the request
    // below goes to a port that was just in use and has no listener any more.
    port = gone.port();
  }
  EXPECT_FALSE(http_request("GET", "127.0.0.1", port, "/", 200, "", 1024).has_value());

  PeerScript silent{{}, false, PeerRead::kHead};
  ScriptedTcpPeer peer(silent);
  const auto start = Clock::now();
  EXPECT_FALSE(http_request("GET", "127.0.0.1", peer.port(), "/", 200, "", 1024).has_value());
  EXPECT_LT(Clock::now() - start, 3s);
}

// The longest-prefix binding on real interfaces: the near end of the veth pair holds
// 10.77.0.1/24 and a second interface 10.77.200.1/16, both subnets holding the box at 10.77.0.2.
namespace binding {

using kel::test::ChildProcess;

// Name of the environment variable that must be 1 for the far-end test to run; the binding case
// passes it to FarEnd.
constexpr const char* kFarMode = "KEL_PANEL_HTTP_FAR_END";
constexpr const char* kBox = "10.77.0.2";

// Runs `ip` with args here; true on status 0.
bool ip_command(const kel::test::TempDir& dir, std::vector<std::string> args) {
  args.insert(args.begin(), "ip");
  ChildProcess c(args, dir.file("ip.out"), dir.file("ip.err"));
  return c.started() && c.wait(5s) == 0;
}

// Gives 0 for a socket tied to no interface and also when the option cannot be read. Real
// interface indexes start at 1, so 0 never stands for one.
uint32_t bound_ifindex(int fd) {
  int index = 0;
  socklen_t len = sizeof index;
  return ::getsockopt(fd, SOL_SOCKET, SO_BINDTOIFINDEX, &index, &len) == 0 ? uint32_t(index) : 0;
}

std::string local_address(int fd) {
  sockaddr_in a{};
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  char text[INET_ADDRSTRLEN] = {};
  ::inet_ntop(AF_INET, &a.sin_addr, text, sizeof text);
  return std::string(text) + ":" + std::to_string(ntohs(a.sin_port));
}

// The far end: an HTTP peer on 10.77.0.2:5106 that answers every request with the address the
// request came from, until its standard input closes.
TEST(BoxHttpClientFarEnd, AnswersWithTheCallersAddress) {
  const char* mode = std::getenv(kFarMode);
  if (mode == nullptr || std::string(mode) != "1") GTEST_SKIP() << "runs only as the far end of the binding case";
  const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const int one = 1;
  ::setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(5106);
  ::inet_pton(AF_INET, kBox, &a.sin_addr);
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(listener, 4), 0);
  // Ends the loop even if standard input never closes. The 50 ms poll makes sure the time is
  // looked at regularly while nothing happens.
  const auto deadline = Clock::now() + 20s;
  while (Clock::now() < deadline) {
    pollfd p[2] = {{0, POLLIN, 0}, {listener, POLLIN, 0}};
    if (::poll(p, 2, 50) <= 0) continue;
    // Any event counts, not just POLLIN, because a closed pipe may report only a hang-up. The read
    // then returns 0 and ends the loop; a byte that does arrive is dropped.
    if (p[0].revents) {
      char c;
      if (::read(0, &c, 1) <= 0) break;
    }
    if (!(p[1].revents & POLLIN)) continue;
    sockaddr_in from{};
    socklen_t len = sizeof from;
    const int fd = ::accept4(listener, reinterpret_cast<sockaddr*>(&from), &len, SOCK_CLOEXEC);
    if (fd < 0) continue;
    char buffer[2048];
    pollfd w{fd, POLLIN, 0};
    // The request is taken with one receive and not looked at. The wait of at most 1 s keeps a
    // silent caller from blocking the loop.
    if (::poll(&w, 1, 1000) > 0) (void)::recv(fd, buffer, sizeof buffer, 0);
    char text[INET_ADDRSTRLEN] = {};
    ::inet_ntop(AF_INET, &from.sin_addr, text, sizeof text);
    // No length is given, so closing the connection marks the end of the body.
    const std::string reply = std::string("HTTP/1.1 200 OK\r\n\r\n") + text;
    (void)::send(fd, reply.data(), reply.size(), MSG_NOSIGNAL);
    ::close(fd);
  }
  ::close(listener);
}

TEST(BoxHttpClientNet, BoxOnTwoLocalSubnetsIsReachedThroughTheLongerPrefix) {
  if (!kel::test::in_test_namespace()) GTEST_SKIP() << "only inside tests/netns-run";
  kel::test::TempDir dir;
  kel::test::PeerNamespace peer;
  ASSERT_GT(peer.holder(), 0);
  // The wide subnet's interface comes second in the system's list; the first-found rule alone
  // would not pick the narrow one, so the test holds either way round.
  ASSERT_TRUE(ip_command(dir, {"link", "add", "kwide0", "type", "veth", "peer", "name", "kwide1"}));
  ASSERT_TRUE(ip_command(dir, {"addr", "add", "10.77.200.1/16", "dev", "kwide0"}));
  ASSERT_TRUE(ip_command(dir, {"link", "set", "kwide0", "up"}));
  // A veth end has a carrier only while its partner is up too, so kwide1 is raised although it
  // gets no address.
  ASSERT_TRUE(ip_command(dir, {"link", "set", "kwide1", "up"}));

  const uint32_t narrow = if_nametoindex("kel0");
  const uint32_t wide = if_nametoindex("kwide0");
  // Both must differ from 0, or a socket without a binding would pass the comparisons below.
  ASSERT_NE(narrow, 0u);
  ASSERT_NE(wide, 0u);

  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  EXPECT_EQ(kel::driver::bind_to_route_interface(fd, kBox, 0, false), 0);
  EXPECT_EQ(bound_ifindex(fd), narrow);
  EXPECT_EQ(local_address(fd).substr(0, 10), "10.77.0.1:");
  ::close(fd);

  fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  EXPECT_EQ(kel::driver::bind_to_route_interface(fd, "10.77.9.9", 6200, false), 0);
  EXPECT_EQ(bound_ifindex(fd), wide);
  EXPECT_EQ(local_address(fd), "10.77.200.1:6200");
  ::close(fd);

  // Loopback destinations and addresses on no local subnet are never tied to an interface.
  fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  EXPECT_EQ(kel::driver::bind_to_route_interface(fd, "127.0.0.1", 0, false), 0);
  EXPECT_EQ(bound_ifindex(fd), 0u);
  EXPECT_EQ(local_address(fd), "0.0.0.0:0");
  ::close(fd);
  fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  // Without an interface to tie to, the requested port is still bound, on the wildcard address.
  EXPECT_EQ(kel::driver::bind_to_route_interface(fd, "192.0.2.7", 6201, true), 0);
  EXPECT_EQ(bound_ifindex(fd), 0u);
  EXPECT_EQ(local_address(fd), "0.0.0.0:6201");
  ::close(fd);

  kel::test::FarEnd far(peer, kFarMode, "BoxHttpClientFarEnd.AnswersWithTheCallersAddress");
  ASSERT_TRUE(far.started());
  std::optional<kel::driver::HttpReply> reply;
  // The far end needs time to start listening, so failed requests are repeated until one is
  // answered or the wait runs out.
  kel::test::wait_for(
      [&] { return (reply = http_request("GET", kBox, 5106, "/api/v1/health", 300, "", 4096)).has_value(); }, 10s, 100ms);
  // Comes before the fatal check on reply, so the far end is told to finish even when it never
  // answered.
  EXPECT_TRUE(far.finish(5s));
  ASSERT_TRUE(reply.has_value()) << "the far end never answered";
  EXPECT_EQ(reply->status, 200);
  // This is the source address the far end saw. It shows that http_request itself left through the
  // narrow interface; the wide one would give 10.77.200.1.
  EXPECT_EQ(reply->body, "10.77.0.1");
  ip_command(dir, {"link", "del", "kwide0"});
}

}  // namespace binding
}  // namespace
