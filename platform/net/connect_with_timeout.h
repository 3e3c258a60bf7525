#pragma once
// Connecting a stream socket with a deadline.
#include <netinet/in.h>

#include <chrono>

namespace kel::platform::net {

// How a connect with a deadline ended. A refusal means nothing listens; a wait that ran out
// means the peer did not take the connection in time, which says nothing about whether it runs.
enum class ConnectOutcome {
  kConnected,
  kRefused,   // the peer answered the connection with a reset
  kTimedOut,  // the connection was still in progress when the time ran out
  kFailed,    // any other error
};

// Connects the stream socket fd to address within timeout (a negative one counts as none; a wait
// cut short by a signal starts afresh) and says how it ended. The socket's file-status flags are
// put back as they were whatever happens (kFailed when that fails); kFailed for a negative fd.
ConnectOutcome connect_within(int fd, const sockaddr_in& address, std::chrono::milliseconds timeout);

// connect_within that only tells whether the socket is connected.
bool connect_with_timeout(int fd, const sockaddr_in& address, std::chrono::milliseconds timeout);

}  // namespace kel::platform::net
