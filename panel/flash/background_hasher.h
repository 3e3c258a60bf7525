#pragma once
// SHA-256 of a stream of buffers computed on a thread of its own, one buffer at a time, so that
// hashing overlaps the caller's reads and writes. Without a thread it hashes on the caller's.
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>

#include "crypto/sha256.h"

namespace kel::driver::flash {

class BackgroundHasher {
 public:
  BackgroundHasher();
  ~BackgroundHasher();
  BackgroundHasher(const BackgroundHasher&) = delete;
  BackgroundHasher& operator=(const BackgroundHasher&) = delete;

  // Starts a new digest once the buffer handed over last is done with.
  void begin();
  // Hands over len bytes once the buffer handed over before is hashed; the bytes must stay
  // unchanged until the next add, begin or finish.
  void add(const uint8_t* data, size_t len);
  // Waits for the last buffer and returns the digest text (empty when libcrypto failed).
  std::string finish();

 private:
  void wait_idle(std::unique_lock<std::mutex>& lock);
  void run();

  std::mutex mutex_;
  std::condition_variable cv_;
  const uint8_t* data_ = nullptr;  // the buffer being hashed, null when idle
  size_t len_ = 0;
  bool stop_ = false;
  Sha256State state_;
  std::thread thread_;
};

}  // namespace kel::driver::flash
