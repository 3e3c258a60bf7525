/*
 * Starts a real DriverIpcServer on its loopback port and talks to it through client sockets, with
 * a fake or a throwing bridge behind it. The usual path is to start the server, send a request on
 * a fresh connection, read until the server closes it, and then check the reply, the commands the
 * bridge received and the server's counters. The server runs alongside the test, so tests wait on
 * a counter or on the bridge's gate before they rely on its state. The servers share one fixed
 * port, so these tests cannot run at the same time on one machine.
 */
#include "driver/bridge/driver_ipc_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fcntl.h>

#include <chrono>
#include <functional>
#include <vector>
#include <nlohmann/json.hpp>
#include <string>
#include <stdexcept>
#include <thread>

#include "driver/bridge/driver_telemetry_json.h"
#include "driver/bridge/ipc_command_match.h"
#include "tests/driver/bridge/ipc_fake_bridge.h"

namespace {

using kel::driver::DriverIpcServer;
using kel::test::IpcFakeBridge;
using Clock = std::chrono::steady_clock;

constexpr uint16_t kPort = DriverIpcServer::kPort;

// A client socket connected to 127.0.0.1:port; -1 on failure.
int connect_to(uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return -1;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// A client socket whose connection is under way (it may still sit in the server's backlog); -1 on failure.
int start_connect(uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return -1;
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // A non-blocking connect normally returns EINPROGRESS while the handshake goes on, so that is
  // not a failure. The caller must wait for the socket to become writable before sending.
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 && errno != EINPROGRESS) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// A short write counts as failure and the rest is not sent. MSG_NOSIGNAL turns writing to a closed
// connection into an error instead of a SIGPIPE, which would end the whole test process.
bool send_all(int fd, const std::string& bytes) {
  return ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size());
}

// Everything the server sends until it closes, waiting at most timeout_ms in all.
std::string read_until_closed(int fd, int timeout_ms = 3000) {
  std::string out;
  const auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
  char buffer[4096];
  while (Clock::now() < deadline) {
    pollfd waiting{fd, POLLIN, 0};
    // Waiting in slices of 50 ms lets the loop look at the deadline even when nothing arrives.
    if (::poll(&waiting, 1, 50) <= 0) continue;
    const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    // Zero is a normal close and a negative value an error. Both end the loop, as the deadline
    // does, so the caller gets whatever came in and cannot tell which of them happened.
    if (n <= 0) break;
    out.append(buffer, static_cast<size_t>(n));
  }
  return out;
}

// True when the server has closed fd (no bytes pending) within timeout_ms.
bool closed_without_reply(int fd, int timeout_ms) {
  pollfd waiting{fd, POLLIN, 0};
  if (::poll(&waiting, 1, timeout_ms) <= 0) return false;
  char byte;
  // Only an orderly end of stream gives 0. A pending byte gives 1 and a connection reset gives -1,
  // so both make this false.
  return ::recv(fd, &byte, 1, 0) == 0;
}

// One request and its reply over a fresh connection.
std::string exchange(const std::string& request, uint16_t port = kPort) {
  const int fd = connect_to(port);
  // This text is not valid JSON, so tests that parse the reply also fail when the connection could
  // not be made.
  if (fd < 0) return "connect failed";
  send_all(fd, request);
  std::string reply = read_until_closed(fd);
  ::close(fd);
  return reply;
}

bool wait_until(const std::function<bool()>& condition, int timeout_ms) {
  const auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
  // The condition is tested before the deadline, so one that already holds succeeds even with a
  // timeout of zero.
  while (!condition()) {
    if (Clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

kel::driver::DriverTelemetry sample_telemetry() {
  kel::driver::DriverTelemetry t;
  t.tx_packets = 42;
  t.tx_peak = 0.5f;
  t.server_ip = "10.1.2.3";
  t.channels = 64;
  // The quotes inside the name make the test depend on correct JSON escaping.
  t.cluster.active_master_id = "Mixer \"Main\"";
  return t;
}

TEST(DriverIpcServer, TelemetryRequestGetsTheJsonReplyWithoutTrailingNewline) {
  IpcFakeBridge bridge(6130);
  bridge.set_base(sample_telemetry());
  DriverIpcServer server(bridge);
  ASSERT_TRUE(server.start(kPort)) << server.last_error();
  EXPECT_TRUE(server.is_running());

  const std::string reply = exchange("{\"cmd\":\"telemetry\"}\n");
  auto expected = sample_telemetry();
  // The bridge puts its own port into each snapshot, so the expected telemetry has to carry it
  // too.
  expected.server_port = 6130;
  EXPECT_EQ(reply, kel::driver::driver_telemetry_json(expected));
  const auto json = nlohmann::json::parse(reply, nullptr, false);
  ASSERT_FALSE(json.is_discarded()) << reply;
  EXPECT_EQ(json["tx_packets"].get<int>(), 42);
  EXPECT_EQ(json["cluster"]["active_master_id"].get<std::string>(), "Mixer \"Main\"");
  // A telemetry request has no short form, so the bridge receives it whole, with its newline.
  EXPECT_EQ(bridge.commands(), (std::vector<std::string>{"{\"cmd\":\"telemetry\"}\n"}));
  EXPECT_EQ(server.replies_sent(), 1u);
}

TEST(DriverIpcServer, SetPortAndResetChangeThePortShownInTheSameReply) {
  IpcFakeBridge bridge(6130);
  DriverIpcServer server(bridge);
  ASSERT_TRUE(server.start(kPort)) << server.last_error();

  auto moved = nlohmann::json::parse(exchange("set_port 6140"), nullptr, false);
  ASSERT_FALSE(moved.is_discarded());
  EXPECT_EQ(moved["server_port"].get<int>(), 6140);
  // This is a new connection, so the port moved by the first exchange must have been kept by the
  // bridge for reset to have something to restore.
  auto restored = nlohmann::json::parse(exchange("{\"cmd\":\"reset\"}\n"), nullptr, false);
  ASSERT_FALSE(restored.is_discarded());
  EXPECT_EQ(restored["server_port"].get<int>(), 6130);
  EXPECT_EQ(bridge.commands(), (std::vector<std::string>{"set_port 6140", "reset"}));
}

TEST(DriverIpcServer, OversizedRequestIsCutAndStillAnswered) {
  IpcFakeBridge bridge(6130);
  // Moved off 6130 first, so that a reset that got through would show in the reply.
  bridge.set_port(7000);
  DriverIpcServer server(bridge);
  ASSERT_TRUE(server.start(kPort)) << server.last_error();

  // "reset" lies beyond the read limit, so it is never seen.
  const std::string reply = exchange(std::string(kel::driver::kIpcMaxRequestBytes, 'a') + "reset" + std::string(6000, 'b'));
  const auto json = nlohmann::json::parse(reply, nullptr, false);
  ASSERT_FALSE(json.is_discarded()) << reply;
  EXPECT_EQ(json["server_port"].get<int>(), 7000);
  ASSERT_EQ(bridge.commands().size(), 1u);
  EXPECT_EQ(bridge.commands()[0], std::string(kel::driver::kIpcMaxRequestBytes, 'a'));

  // The server is free again for the next client.
  EXPECT_FALSE(nlohmann::json::parse(exchange("status"), nullptr, false).is_discarded());
}

TEST(DriverIpcServer, ClientClosingBeforeSendingGetsNoReplyAndChangesNothing) {
  IpcFakeBridge bridge(6130);
  DriverIpcServer server(bridge);
  ASSERT_TRUE(server.start(kPort)) << server.last_error();

  // Only the sending half is closed below. The server then sees the end of the stream without a
  // request, while this side can still watch for the server's own close.
  const int quiet = connect_to(kPort);
  ASSERT_GE(quiet, 0);
  ::shutdown(quiet, SHUT_WR);
  EXPECT_TRUE(closed_without_reply(quiet, 2000));
  ::close(quiet);
  EXPECT_TRUE(bridge.commands().empty());
  EXPECT_EQ(server.replies_sent(), 0u);
  EXPECT_FALSE(nlohmann::json::parse(exchange("status"), nullptr, false).is_discarded());
}

TEST(DriverIpcServer, SilentClientIsDroppedAtTheDeadlineAndDoesNotHoldThePort) {
  IpcFakeBridge bridge(6130);
  DriverIpcServer server(bridge);
  ASSERT_TRUE(server.start(kPort)) << server.last_error();

  const int silent = connect_to(kPort);
  ASSERT_GE(silent, 0);
  // Makes sure the silent client is already held by the server before the second one asks.
  ASSERT_TRUE(wait_until([&] { return server.connections_accepted() == 1; }, 2000));

  const auto asked = Clock::now();
  const std::string reply = exchange("status");
  const auto waited = Clock::now() - asked;
  EXPECT_FALSE(nlohmann::json::parse(reply, nullptr, false).is_discarded()) << reply;
  // The bound allows for a reply that comes only after the silent client has been dropped, with
  // 1500 ms to spare.
  EXPECT_LT(waited, std::chrono::milliseconds(DriverIpcServer::kRequestDeadlineMs + 1500));

  EXPECT_TRUE(closed_without_reply(silent, 1000));
  ::close(silent);
  EXPECT_EQ(server.requests_timed_out(), 1u);
  EXPECT_EQ(bridge.commands(), (std::vector<std::string>{"status"}));
}

TEST(DriverIpcServer, ClientAmongFortySilentOnesIsAnsweredAtOnce) {
  IpcFakeBridge bridge(6130);
  // Silent clients are only dropped after a minute: a server that waited on them one at a time
  // could not answer within the bound below, however loaded the machine.
  DriverIpcServer server(bridge, 60'000);
  ASSERT_TRUE(server.start(kPort)) << server.last_error();
  std::vector<int> silent;
  for (uint64_t i = 1; i <= 40; ++i) {
    // One at a time, so that none waits in a full listen backlog for its SYN to be sent again.
    const int fd = start_connect(kPort);
    ASSERT_GE(fd, 0);
    silent.push_back(fd);
    ASSERT_TRUE(wait_until([&] { return server.connections_accepted() >= i; }, 5000)) << i;
  }

  const auto asked = Clock::now();
  const int client = start_connect(kPort);
  ASSERT_GE(client, 0);
  // The socket becomes writable once the connect has finished; sending earlier would fail.
  pollfd connected{client, POLLOUT, 0};
  ASSERT_EQ(::poll(&connected, 1, 2000), 1);
  ASSERT_TRUE(send_all(client, "status"));
  const std::string reply = read_until_closed(client, 2000);
  const auto waited = Clock::now() - asked;
  ::close(client);
  EXPECT_FALSE(nlohmann::json::parse(reply, nullptr, false).is_discarded()) << reply;
  // 100 ms on an idle machine; the bound leaves room for a loaded one under sanitizers.
  EXPECT_LT(waited, std::chrono::seconds(1));
  // No silent client reached its one-minute deadline, so the reply did not come from waiting them
  // out.
  EXPECT_EQ(server.requests_timed_out(), 0u);
  // Connections above the pending limit are evicted. With a limit of 16, for example, at least 24
  // of the 40 must go, and the asking client may push out one more, so this is a lower bound. The
  // test needs more silent clients than the limit to show any eviction.
  EXPECT_GE(server.connections_evicted(), 40u - DriverIpcServer::kMaxPendingConnections);
  EXPECT_EQ(bridge.commands(), (std::vector<std::string>{"status"}));
  for (int fd : silent) ::close(fd);
}

TEST(DriverIpcServer, StopReturnsPromptlyWithASilentClientConnected) {
  IpcFakeBridge bridge(6130);
  DriverIpcServer server(bridge);
  ASSERT_TRUE(server.start(kPort)) << server.last_error();
  const int silent = connect_to(kPort);
  ASSERT_GE(silent, 0);
  ASSERT_TRUE(wait_until([&] { return server.connections_accepted() == 1; }, 2000));

  const auto asked = Clock::now();
  server.stop();
  const auto took = Clock::now() - asked;
  // The server polls its stop flag every 50 ms; a connected client that never speaks must not hold it.
  EXPECT_LT(took, std::chrono::milliseconds(200));
  EXPECT_FALSE(server.is_running());
  EXPECT_TRUE(closed_without_reply(silent, 1000));
  ::close(silent);
  // The listening socket must be gone as well, so a new connection is refused.
  EXPECT_EQ(connect_to(kPort), -1);
}

TEST(DriverIpcServer, StopOfAnIdleServerReturnsWithinTheAcceptWait) {
  IpcFakeBridge bridge(6130);
  DriverIpcServer server(bridge);
  ASSERT_TRUE(server.start(kPort)) << server.last_error();
  const auto asked = Clock::now();
  server.stop();
  EXPECT_LT(Clock::now() - asked, std::chrono::seconds(1));
  // A repeated stop must return without effect, which lets callers stop a server without asking
  // whether it runs.
  server.stop();
  EXPECT_FALSE(server.is_running());
}

TEST(DriverIpcServer, StartFailsWhenThePortIsTakenOrTheServerRuns) {
  IpcFakeBridge bridge(6130);
  DriverIpcServer first(bridge);
  ASSERT_TRUE(first.start(kPort)) << first.last_error();
  // A second start on a running server is refused before it can disturb the socket in use.
  EXPECT_FALSE(first.start(kPort));
  EXPECT_EQ(first.last_error(), "already running");

  DriverIpcServer second(bridge);
  EXPECT_FALSE(second.start(kPort));
  // The message must name the failed step and the address, and the literal text also ties kPort to
  // 5105.
  EXPECT_NE(second.last_error().find("bind 127.0.0.1:5105"), std::string::npos) << second.last_error();
  EXPECT_FALSE(second.is_running());
  // Stopping a server that never started must leave the first one alone, which the final request
  // checks.
  second.stop();

  // The first server still answers.
  EXPECT_FALSE(nlohmann::json::parse(exchange("status"), nullptr, false).is_discarded());
}

TEST(DriverIpcServer, ListensOnLoopbackOnly) {
  IpcFakeBridge bridge(6130);
  DriverIpcServer server(bridge);
  ASSERT_TRUE(server.start(kPort)) << server.last_error();
  // Another socket may still take the same port on a different local address.
  const int other = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(other, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(kPort);
  address.sin_addr.s_addr = htonl(0x7F000002);  // 127.0.0.2
  // A server bound to all local addresses would make this bind fail as already in use. It relies
  // on the system treating the whole loopback range as local, as Linux does.
  EXPECT_EQ(::bind(other, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
  ::close(other);
}

TEST(DriverIpcServer, ConcurrentClientsAreServedOneAtATime) {
  IpcFakeBridge bridge(6130);
  DriverIpcServer server(bridge);
  ASSERT_TRUE(server.start(kPort)) << server.last_error();

  // With the gate closed, the first request halts in collect_telemetry, after its command has been
  // recorded and the port moved.
  bridge.close_gate();
  const int first = connect_to(kPort);
  ASSERT_GE(first, 0);
  ASSERT_TRUE(send_all(first, "set_port 6140"));
  // Without this wait the second client could be served first, and the order of commands checked
  // below would not be certain.
  ASSERT_TRUE(bridge.wait_for_telemetry_calls(1, 2000));

  // The second client connects and asks while the first is still being answered.
  const int second = connect_to(kPort);
  ASSERT_GE(second, 0);
  ASSERT_TRUE(send_all(second, "{\"cmd\":\"telemetry\"}\n"));
  pollfd waiting{second, POLLIN, 0};
  // Silence for 200 ms shows that the second client has no reply, and the single recorded command
  // shows that its request has not reached the bridge either.
  EXPECT_EQ(::poll(&waiting, 1, 200), 0);
  EXPECT_EQ(bridge.commands().size(), 1u);

  bridge.open_gate();
  const auto first_reply = nlohmann::json::parse(read_until_closed(first), nullptr, false);
  const auto second_reply = nlohmann::json::parse(read_until_closed(second), nullptr, false);
  ::close(first);
  ::close(second);
  ASSERT_FALSE(first_reply.is_discarded());
  ASSERT_FALSE(second_reply.is_discarded());
  EXPECT_EQ(first_reply["server_port"].get<int>(), 6140);
  // The second client only asked for telemetry, yet it sees 6140 because the first command had run
  // before its snapshot was taken.
  EXPECT_EQ(second_reply["server_port"].get<int>(), 6140);
  // The bridge counts a request as inside from its command until its telemetry is taken, so 1
  // means that no other command came between the two.
  EXPECT_EQ(bridge.most_inside(), 1);
  EXPECT_EQ(bridge.commands(), (std::vector<std::string>{"set_port 6140", "{\"cmd\":\"telemetry\"}\n"}));
}

// Accepts the command and fails only when the snapshot is taken, so the failure comes after the
// command step has succeeded.
class ThrowingBridge : public kel::driver::IDriverIpcHandler {
 public:
  void handle_ipc_command(const std::string&) override {}
  kel::driver::DriverTelemetry collect_telemetry() override { throw std::runtime_error("no snapshot"); }
};

TEST(DriverIpcServer, HandlerFailureClosesWithoutReplyAndKeepsServing) {
  ThrowingBridge bridge;
  DriverIpcServer server(bridge);
  ASSERT_TRUE(server.start(kPort)) << server.last_error();
  EXPECT_EQ(exchange("status"), "");
  // The second request shows that the first failure did not end the serving loop. An empty reply
  // also differs from "connect failed", so the connection itself was made.
  EXPECT_EQ(exchange("status"), "");
  EXPECT_EQ(server.handler_failures(), 2u);
  EXPECT_TRUE(server.is_running());
}

}  // namespace
