#pragma once
// TCP on the loopback interface for a local command port: a non-blocking listening socket on
// 127.0.0.1, taking its connections, and non-blocking reads and writes on them.
#include <cstddef>
#include <cstdint>
#include <string>

namespace kel::platform::net {

// Opens a non-blocking TCP socket listening on 127.0.0.1:port (address reuse on, close-on-exec);
// -1 on failure with error naming the failed step and the system's reason ("socket: ...",
// "SO_REUSEADDR: ...", "O_NONBLOCK: ...", "bind 127.0.0.1:PORT: ...", "listen: ..."); nothing stays
// open then.
int open_loopback_listener(uint16_t port, int backlog, std::string& error);

// What taking a connection gave.
enum class AcceptStatus : uint8_t {
  kAccepted,  // a connection (close-on-exec)
  kNone,      // nothing waiting now (also an interrupted call or a connection aborted before it was taken)
  kFailed,    // the system refused (out of descriptors and the like); the backlog stays as it is
};

// Takes one waiting connection from a non-blocking listening socket; its descriptor, or -1 with
// status kNone or kFailed.
int accept_connection(int listen_fd, AcceptStatus& status);

// Reads what has arrived on a connection, at most capacity bytes, without waiting; the bytes read,
// 0 when the peer closed its side, -1 when nothing was there or on error.
long read_available(int fd, void* buffer, size_t capacity);
// Writes bytes to a connection without waiting (never raising SIGPIPE); the bytes handed to the
// system, -1 on failure.
long write_available(int fd, const void* data, size_t length);
// Ends the sending direction of a connection (the peer reads the end); reading stays possible.
void shutdown_sending(int fd);

}  // namespace kel::platform::net
