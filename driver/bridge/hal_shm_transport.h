#pragma once
// Interleaved float32 audio between two parties on one host through a POSIX shared-memory object
// holding one HALShmRing. The owner creates the object (mode 0600, never through a symbolic link,
// never adopting an object it did not create), initialises it and removes it again; the other
// side attaches to an existing object of the same user and validates its header.
#include <cstddef>
#include <cstdint>
#include <string>
#include <sys/types.h>

#include "driver/bridge/hal_shm_ring.h"

namespace kel {

class HALShmTransport {
 public:
  static constexpr const char* kDefaultNamePrefix = "/";
  // Both sides write the object (the reader moves its position), so only the owning user may open it.
  static constexpr mode_t kMode = 0600;
  // Longest object name, the leading slash included, that every supported system accepts.
  static constexpr size_t kMaxNameLength = 31;

  // A closed transport for the object named name_prefix + name; owner true creates and removes it.
  HALShmTransport(const std::string& name, bool owner, const std::string& name_prefix = kDefaultNamePrefix);
  // The steps of cleanup.
  ~HALShmTransport();
  HALShmTransport(const HALShmTransport&) = delete;
  HALShmTransport& operator=(const HALShmTransport&) = delete;

  // Opens and maps the object: the owner replaces a leftover object of its own user and creates a
  // fresh one with all its memory reserved, the other side attaches to an existing one. True at once when already mapped; false
  // with an error text on any failure, leaving the transport closed.
  bool init(std::string* error = nullptr);
  // Unmaps and closes; the owner also removes the object it created. Later reads and writes return
  // 0. Must not run while another thread reads or writes through this transport.
  void cleanup();

  // Writes up to frame_count frames of channels samples; returns the frames written (0 when closed,
  // full, or channels does not fit the ring).
  uint32_t write_audio(const float* frames, uint32_t frame_count, uint32_t channels) {
    return ring_.write_audio(frames, frame_count, channels);
  }
  // Reads up to frame_count frames of channels samples; returns the frames read (0 when closed,
  // empty, or channels does not fit the ring).
  uint32_t read_audio(float* out, uint32_t frame_count, uint32_t channels) {
    return ring_.read_audio(out, frame_count, channels);
  }

  const std::string& name() const { return name_; }
  bool owner() const { return owner_; }
  int descriptor() const { return fd_; }
  bool mapped() const { return map_ != nullptr; }
  size_t mapping_size() const { return map_size_; }
  uint32_t capacity() const { return ring_.capacity(); }
  uint32_t max_channels() const { return ring_.max_channels(); }
  const HALShmRing& ring() const { return ring_; }

 private:
  bool init_owner(std::string* error);
  bool init_attach(std::string* error);
  bool map(std::string* error);

  std::string name_;
  bool owner_;
  bool created_ = false;
  int fd_ = -1;
  size_t map_size_ = 0;
  void* map_ = nullptr;
  HALShmRing ring_;
};

}  // namespace kel
