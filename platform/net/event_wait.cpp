/*
 * Keeps descriptors and their ready flags in parallel arrays, so the index given by the order of
 * add calls also serves fd and readable after a wait.
 */
#include "platform/net/event_wait.h"

#include <poll.h>

#include <cerrno>

namespace kel::platform::net {

bool EventWait::add(int fd) {
  if (fd < 0 || count_ >= kMaxSources) return false;
  fds_[count_] = fd;
  ready_[count_] = false;
  ++count_;
  return true;
}

int EventWait::wait(int timeout_ms) {
  pollfd polls[kMaxSources] = {};
  for (size_t i = 0; i < count_; ++i) {
    polls[i].fd = fds_[i];
    polls[i].events = POLLIN;
    // Cleared before the poll, so an interrupted or refused wait leaves no flag from an earlier
    // one.
    ready_[i] = false;
  }
  const int got = ::poll(polls, nfds_t(count_), timeout_ms < 0 ? 0 : timeout_ms);
  if (got < 0) return errno == EINTR ? 0 : -1;
  int readable_count = 0;
  for (size_t i = 0; i < count_; ++i) {
    ready_[i] = (polls[i].revents & (POLLIN | POLLERR | POLLHUP | POLLNVAL)) != 0;
    if (ready_[i]) ++readable_count;
  }
  return readable_count;
}

}  // namespace kel::platform::net
