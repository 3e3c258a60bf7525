/*
 * Hashes a stream of buffers on a worker thread through a single slot. A non-null data_ marks the
 * slot as taken: add waits for it to clear, fills it and returns, and the worker clears it after
 * hashing. A digest is made by begin, then add for each buffer, then finish.
 */
#include "panel/flash/background_hasher.h"

#include <system_error>

namespace kel::driver::flash {

BackgroundHasher::BackgroundHasher() {
  try {
    thread_ = std::thread([this] { run(); });
  } catch (const std::system_error&) {
    // No thread: add() hashes on the caller's thread.
  }
}

BackgroundHasher::~BackgroundHasher() {
  {
    std::unique_lock<std::mutex> lock(mutex_);
    // The last buffer is hashed before stop_ is set, so the worker no longer reads the caller's
    // memory once the destructor returns.
    wait_idle(lock);
    stop_ = true;
  }
  cv_.notify_all();
  if (thread_.joinable()) thread_.join();
}

void BackgroundHasher::wait_idle(std::unique_lock<std::mutex>& lock) {
  cv_.wait(lock, [this] { return data_ == nullptr; });
}

void BackgroundHasher::begin() {
  std::unique_lock<std::mutex> lock(mutex_);
  wait_idle(lock);
  sha256_init(state_);
}

void BackgroundHasher::add(const uint8_t* data, size_t len) {
  if (len == 0) return;
  if (!thread_.joinable()) {
    sha256_update(state_, data, len);
    return;
  }
  {
    std::unique_lock<std::mutex> lock(mutex_);
    wait_idle(lock);
    data_ = data;
    len_ = len;
  }
  cv_.notify_all();
}

std::string BackgroundHasher::finish() {
  std::unique_lock<std::mutex> lock(mutex_);
  wait_idle(lock);
  return sha256_final_hex(state_);
}

void BackgroundHasher::run() {
  std::unique_lock<std::mutex> lock(mutex_);
  for (;;) {
    cv_.wait(lock, [this] { return stop_ || data_ != nullptr; });
    if (data_ == nullptr) return;  // stopping
    const uint8_t* data = data_;
    const size_t len = len_;
    // Hashing runs unlocked so that add can return at once. The other methods leave state_ alone
    // meanwhile, because they wait until data_ is null.
    lock.unlock();
    sha256_update(state_, data, len);
    lock.lock();
    data_ = nullptr;
    cv_.notify_all();
  }
}

}  // namespace kel::driver::flash
