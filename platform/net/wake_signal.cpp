/*
 * Keeps the signal in an eventfd counter: above zero the descriptor is readable, and one read
 * returns it to zero however many raises came before.
 */
#include "platform/net/wake_signal.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <cstdint>

namespace kel::platform::net {

WakeSignal::~WakeSignal() { close(); }

bool WakeSignal::open() {
  // Closed first, so opening again doesn't leak the earlier descriptor.
  close();
  fd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  return fd_ >= 0;
}

void WakeSignal::close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

void WakeSignal::raise() {
  if (fd_ < 0) return;
  const uint64_t one = 1;
  // A full counter means it is raised already.
  (void)!::write(fd_, &one, sizeof one);
}

void WakeSignal::clear() {
  if (fd_ < 0) return;
  uint64_t count = 0;
  (void)!::read(fd_, &count, sizeof count);
}

}  // namespace kel::platform::net
