#pragma once
#include <netinet/in.h>

#include <chrono>

namespace kel::cli {

// Connects the stream socket fd to address within timeout (3 s by default); true when connected.
// The socket's file-status flags are restored whatever happens.
bool connect_with_timeout(int fd, const sockaddr_in& address,
                          std::chrono::milliseconds timeout = std::chrono::milliseconds(3000));

}  // namespace kel::cli
