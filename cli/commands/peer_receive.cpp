#include "cli/commands/peer_receive.h"

#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>

namespace kel::cli {

ReceiveEnd receive_from_peer(int fd, std::string& buffer, std::chrono::steady_clock::time_point deadline,
                       std::chrono::milliseconds receive_timeout, size_t cap,
                       const std::function<bool(const std::string&)>& enough) {
  char chunk[4096];
  while (buffer.size() <= cap) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return ReceiveEnd::kDeadline;
    const bool deadline_first = left <= receive_timeout;
    const auto wait = deadline_first ? left : receive_timeout;
    pollfd p{fd, POLLIN, 0};
    const int rc = ::poll(&p, 1, int(wait.count()));
    if (rc < 0 && errno == EINTR) continue;
    if (rc < 0) return ReceiveEnd::kClosed;
    if (rc == 0) return deadline_first ? ReceiveEnd::kDeadline : ReceiveEnd::kIdle;
    const ssize_t n = ::recv(fd, chunk, sizeof chunk, MSG_DONTWAIT);
    if (n < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) continue;
    if (n <= 0) return ReceiveEnd::kClosed;
    buffer.append(chunk, size_t(n));
    if (enough && enough(buffer)) return ReceiveEnd::kEnough;
  }
  return ReceiveEnd::kCapReached;
}

}  // namespace kel::cli
