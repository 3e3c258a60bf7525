// Connecting with a deadline on loopback inside the test's network namespace.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <vector>

#include "platform/net/connect_with_timeout.h"

namespace kel::platform::net {
namespace {

using std::chrono::milliseconds;

// Port and address are stored in network byte order, as the socket calls expect. Port 0 asks the
// kernel for a free port when binding.
sockaddr_in loopback(uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return a;
}

// A listening socket on an ephemeral loopback port; its port through port().
struct Listener {
  // The member initialisers below run before this body, so fd is already an open socket here. Once
  // bound to port 0, getsockname tells which port the kernel chose.
  Listener() {
    sockaddr_in a = loopback(0);
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd, 4);
    socklen_t length = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &length);
    port = ntohs(a.sin_port);
  }
  ~Listener() { ::close(fd); }
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  uint16_t port = 0;
};

// One row of the table: the socket type, with or without SOCK_NONBLOCK, whether a listener is
// there, and the result expected.
struct FlagsCase {
  const char* name;
  int socket_type;
  bool listening;
  bool connected;
};

TEST(ConnectWithTimeout, ConnectsOrRefusesAndPutsTheFlagsBack) {
  const FlagsCase cases[] = {
      {.name = "blocking, listener", .socket_type = SOCK_STREAM, .listening = true, .connected = true},
      {.name = "blocking, nothing listens", .socket_type = SOCK_STREAM, .listening = false, .connected = false},
      {.name = "non-blocking, listener",
       .socket_type = SOCK_STREAM | SOCK_NONBLOCK,
       .listening = true,
       .connected = true},
      {.name = "non-blocking, nothing listens",
       .socket_type = SOCK_STREAM | SOCK_NONBLOCK,
       .listening = false,
       .connected = false},
  };
  for (const FlagsCase& c : cases) {
    uint16_t port = 0;
    {
      // This listener lives only for the inner block. Its destructor closes the socket, which
      // leaves a port number that was just in use and now has nobody listening.
      Listener closed;
      port = closed.port;
    }
    Listener listener;
    if (c.listening) port = listener.port;
    const int fd = ::socket(AF_INET, c.socket_type | SOCK_CLOEXEC, 0);
    ASSERT_GE(fd, 0);
    // The flags are read before the attempt and compared after it, on success and on refusal. A
    // caller's blocking socket must not come back non-blocking, nor the other way round.
    const int before = ::fcntl(fd, F_GETFL, 0);
    EXPECT_EQ(connect_with_timeout(fd, loopback(port), milliseconds(1000)), c.connected) << c.name;
    EXPECT_EQ(::fcntl(fd, F_GETFL, 0), before) << c.name;
    ::close(fd);
  }
}

TEST(ConnectWithTimeout, NegativeDescriptorFails) {
  EXPECT_FALSE(connect_with_timeout(-1, loopback(1), milliseconds(10)));
  EXPECT_EQ(connect_within(-1, loopback(1), milliseconds(10)), ConnectOutcome::kFailed);
}

TEST(ConnectWithin, TellsARefusalFromAConnectionNotTakenInTime) {
  uint16_t closed_port = 0;
  {
    Listener closed;
    closed_port = closed.port;
  }
  // Makes one attempt with a 200 ms limit. A connected socket goes into kept and stays open for
  // the caller to close; otherwise the descriptor is closed here.
  const auto attempt = [](uint16_t port, std::vector<int>* kept) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const ConnectOutcome outcome = connect_within(fd, loopback(port), milliseconds(200));
    if (outcome == ConnectOutcome::kConnected && kept != nullptr) {
      kept->push_back(fd);
    } else {
      ::close(fd);
    }
    return outcome;
  };
  EXPECT_EQ(attempt(closed_port, nullptr), ConnectOutcome::kRefused);

  // A listener that never accepts: once its queue is full, a connection is not taken in time.
  Listener listener;
  // Calling listen again on a listening socket changes its backlog, here from 4 to 0. Linux still
  // lets one connection wait in such a queue.
  ASSERT_EQ(::listen(listener.fd, 0), 0);
  std::vector<int> queued;
  EXPECT_EQ(attempt(listener.port, &queued), ConnectOutcome::kConnected);
  ConnectOutcome last = ConnectOutcome::kConnected;
  // The loop stops at the first attempt that does not connect, so the test needs no exact queue
  // length, only that at most eight more attempts fill it. A time-out is expected then, not a
  // refusal, because the port is still listening.
  for (int i = 0; i < 8 && last == ConnectOutcome::kConnected; ++i) last = attempt(listener.port, &queued);
  EXPECT_EQ(last, ConnectOutcome::kTimedOut);
  for (const int fd : queued) ::close(fd);
}

}  // namespace
}  // namespace kel::platform::net
