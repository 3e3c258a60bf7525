#pragma once
// A disk opened for a whole-image write, in place of the macOS raw disk device: reads and writes
// at the current position, its size, and the cache flush and sync the write ends with.
#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <string>

namespace kel::platform {

class IRawDevice {
 public:
  virtual ~IRawDevice() = default;
  // Writes up to len bytes at the position; the count, or -1 on error.
  virtual ssize_t write(const void* buf, size_t len) = 0;
  // Reads up to len bytes at the position; the count, 0 at the end, -1 on error.
  virtual ssize_t read(void* buf, size_t len) = 0;
  // Moves the position; false when the device refuses.
  virtual bool seek(uint64_t offset) = 0;
  // The capacity in bytes (block count times block size, else the file size); 0 when unknown.
  virtual uint64_t size() = 0;
  // Pushes the device's write cache to the medium; failures are ignored.
  virtual void flush_cache() = 0;
  // Flushes the written data (fsync); failures are ignored.
  virtual void sync() = 0;
};

// A descriptor-backed device; owns its descriptor.
class RawDevice : public IRawDevice {
 public:
  explicit RawDevice(int fd) : fd_(fd) {}
  ~RawDevice() override;
  RawDevice(const RawDevice&) = delete;
  RawDevice& operator=(const RawDevice&) = delete;

  // A whole block device, opened read-write and exclusively (a mounted disk is refused), with
  // direct IO when the device allows it; never created. Null with errno set on failure.
  static std::unique_ptr<RawDevice> open_block_device(const std::string& path);
  // A duplicate of an open descriptor (the caller keeps its own); null with errno set on failure.
  static std::unique_ptr<RawDevice> adopt_duplicate(int fd);
  // A plain file, created when missing (mode 0644) and truncated, with direct IO when its file
  // system allows it; null with errno set on failure.
  static std::unique_ptr<RawDevice> open_plain_file(const std::string& path);

  ssize_t write(const void* buf, size_t len) override;
  ssize_t read(void* buf, size_t len) override;
  bool seek(uint64_t offset) override;
  uint64_t size() override;
  void flush_cache() override;
  void sync() override;

 private:
  int fd_;
};

}  // namespace kel::platform
