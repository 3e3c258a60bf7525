/*
 * Receives from a socket in a poll-then-recv loop that refills the caller's one buffer, so a piece
 * given to take is good only until the next receive.
 */
#include "cli/commands/peer_receive.h"

#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>

namespace kel::cli {

ReceiveEnd receive_pieces_from_peer(int fd, std::chrono::steady_clock::time_point deadline,
                                    std::chrono::milliseconds receive_timeout, uint64_t cap, std::span<char> scratch,
                                    const std::function<bool(std::string_view)>& take) {
  uint64_t received = 0;
  // The cap is tested between pieces, so the total can pass it by up to one buffer, and the piece
  // that does so still reaches take.
  while (received <= cap) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return ReceiveEnd::kDeadline;
    // The nearer limit sets the wait and names the outcome: with 200 ms left and a time-out of
    // 3000 ms, silence ends as kDeadline, not kIdle.
    const bool deadline_first = left <= receive_timeout;
    const auto wait = deadline_first ? left : receive_timeout;
    pollfd p{fd, POLLIN, 0};
    const int rc = ::poll(&p, 1, int(wait.count()));
    if (rc < 0 && errno == EINTR) continue;
    if (rc < 0) return ReceiveEnd::kClosed;
    if (rc == 0) return deadline_first ? ReceiveEnd::kDeadline : ReceiveEnd::kIdle;
    // Without MSG_DONTWAIT, a wake-up with nothing to read could block past the deadline.
    const ssize_t n = ::recv(fd, scratch.data(), scratch.size(), MSG_DONTWAIT);
    if (n < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) continue;
    if (n <= 0) return ReceiveEnd::kClosed;
    received += uint64_t(n);
    if (take && take(std::string_view(scratch.data(), size_t(n)))) return ReceiveEnd::kEnough;
  }
  return ReceiveEnd::kCapReached;
}

}  // namespace kel::cli
