#include "cli/commands/peer_receive.h"

#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>

namespace kel::cli {

void receive_from_peer(int fd, std::string& buffer, std::chrono::steady_clock::time_point deadline,
                       std::chrono::milliseconds receive_timeout, size_t cap,
                       const std::function<bool(const std::string&)>& enough) {
  char chunk[4096];
  while (buffer.size() <= cap) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    const auto wait = std::min(left, receive_timeout);
    if (wait.count() <= 0) return;
    pollfd p{fd, POLLIN, 0};
    const int rc = ::poll(&p, 1, int(wait.count()));
    if (rc < 0 && errno == EINTR) continue;
    if (rc <= 0) return;
    const ssize_t n = ::recv(fd, chunk, sizeof chunk, MSG_DONTWAIT);
    if (n < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) continue;
    if (n <= 0) return;
    buffer.append(chunk, size_t(n));
    if (enough && enough(buffer)) return;
  }
}

}  // namespace kel::cli
