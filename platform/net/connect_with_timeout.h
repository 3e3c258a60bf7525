#pragma once
// Connecting a stream socket with a deadline.
#include <netinet/in.h>

#include <chrono>

namespace kel::platform::net {

// Connects the stream socket fd to address within timeout (a negative one counts as none; a wait
// cut short by a signal starts afresh); true when connected. The socket's file-status flags are put
// back as they were whatever happens; false for a negative fd.
bool connect_with_timeout(int fd, const sockaddr_in& address, std::chrono::milliseconds timeout);

}  // namespace kel::platform::net
