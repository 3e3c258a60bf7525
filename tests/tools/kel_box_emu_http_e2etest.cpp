// kel-box-emu's HTTP service over real connections on loopback: its documents and the scripted
// faults (a status, a trickled reply, an oversized reply).
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <string>

#include "tests/support/child_process.h"
#include "tests/support/temp_dir.h"
#include "tests/support/wait_for.h"

namespace {

using namespace std::chrono_literals;

// No port is passed to the box below, so this has to match its default HTTP port.
constexpr uint16_t kBoxHttpTestPort = 5106;

// One GET to 127.0.0.1:5106, read until the box closes or limit passes; empty when no connection.
std::string box_http_get(const std::string& path, std::chrono::milliseconds limit, bool* closed = nullptr) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(kBoxHttpTestPort);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::string reply;
  if (closed) *closed = false;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
    const std::string request = "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1:5106\r\nConnection: close\r\n\r\n";
    ::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
    const auto deadline = std::chrono::steady_clock::now() + limit;
    char buf[65536];
    while (std::chrono::steady_clock::now() < deadline) {
      // Waits at most 20 ms at a time, so the deadline is still checked while a silent or
      // trickling box sends nothing.
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, 20) <= 0) continue;
      const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) {
        // Set only when the box ends the connection in order; a receive error or a passed limit
        // leaves it false, so a caller can tell a whole reply from a partial one.
        if (closed) *closed = n == 0;
        break;
      }
      reply.append(buf, size_t(n));
    }
  }
  ::close(fd);
  return reply;
}

TEST(KelBoxEmuHttp, DocumentsAndScriptedFaultsOverRealConnections) {
  kel::test::TempDir dir;
  kel::test::ChildProcess box({KEL_BOX_EMU_PATH, "--bind", "127.0.0.1", "--beacon-port", "0", "--name", "box-http",
                               "--http-fault", "/api/v1/card=trickle", "--http-fault", "/api/v1/diag=503",
                               "--http-fault", "/api/v1/logs=oversize", "--quiet"},
                              dir.file("out.txt"), dir.file("err.txt"));
  ASSERT_TRUE(box.started());
  std::string telemetry;
  // The box needs a moment to open its port. Until then a refused connection gives an empty reply,
  // the search fails and the request is repeated; the last reply is kept for the checks below.
  ASSERT_TRUE(kel::test::wait_for(
      [&] { return (telemetry = box_http_get("/api/v1/telemetry", 1s)).find("\"node_id\":\"box-http\"") != std::string::npos; },
      10s, 50ms))
      << telemetry << kel::test::read_file(dir.file("err.txt"));
  EXPECT_EQ(telemetry.rfind("HTTP/1.1 200 OK\r\n", 0), 0u);
  EXPECT_NE(telemetry.find("\"ok\":true"), std::string::npos);
  // No host has claimed this box, so the owner's address is empty.
  EXPECT_NE(telemetry.find("\"return_owner_ip\":\"\""), std::string::npos) << telemetry;

  EXPECT_EQ(box_http_get("/api/v1/diag", 1s).rfind("HTTP/1.1 503 ", 0), 0u);
  EXPECT_NE(box_http_get("/api/v1/health", 1s).find("{\"ok\":true,\"node_id\":\"box-http\"}"), std::string::npos);

  // A trickled reply is whole in the end, but far from whole after a short wait.
  bool closed = false;
  // Cut off after 200 ms: the connection is still open and fewer than 100 bytes have come.
  const std::string partial = box_http_get("/api/v1/card", 200ms, &closed);
  EXPECT_FALSE(closed);
  EXPECT_LT(partial.size(), 100u);
  // The same path again on a new connection, now with time enough for the box to finish and close.
  const std::string card = box_http_get("/api/v1/card", 20s, &closed);
  EXPECT_TRUE(closed);
  EXPECT_NE(card.find("\"verdict\":{\"summary\":\"works\""), std::string::npos) << card;

  const std::string big = box_http_get("/api/v1/logs", 10s, &closed);
  EXPECT_TRUE(closed);
  // More than 1 MiB, to exceed what a client with a size limit of that order would accept.
  EXPECT_GT(big.size(), size_t{1} << 20);
  box.terminate();
  box.wait(5s);
}

}  // namespace
