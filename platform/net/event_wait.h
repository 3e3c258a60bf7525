#pragma once
// Waiting for several descriptors at once until one of them has data to read.
#include <cstddef>

namespace kel::platform::net {

// A fixed set of descriptors watched for readability. Allocates nothing.
class EventWait {
 public:
  static constexpr size_t kMaxSources = 32;

  EventWait() = default;

  // Adds fd to the watched set; false when fd is negative or the set is full.
  bool add(int fd);
  // Stops watching every descriptor.
  void clear() { count_ = 0; }
  // How many descriptors are watched.
  size_t size() const { return count_; }
  // The descriptor at index (in the order added); -1 past the end.
  int fd(size_t index) const { return index < count_ ? fds_[index] : -1; }

  // Waits up to timeout_ms for data on any watched descriptor. Returns how many are readable
  // (a closed or failed descriptor counts as readable, so its read reports the error), 0 when the
  // time passed or the wait was interrupted, -1 when the system refused the wait.
  int wait(int timeout_ms);
  // True when the descriptor at index was readable after the last wait.
  bool readable(size_t index) const { return index < count_ && ready_[index]; }

 private:
  int fds_[kMaxSources] = {};
  bool ready_[kMaxSources] = {};
  size_t count_ = 0;
};

}  // namespace kel::platform::net
