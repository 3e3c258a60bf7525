#pragma once
// A document whose building waits on peers (a box, the driver), built on a thread of its own so
// that whoever asks for it waits at most a short time: a build that began after the ask when one
// finishes within the wait, else the newest finished one. Asks that come while a build runs share
// the next one, so at most one build runs at a time however many ask; while a build has run longer
// than the wait, asks take the newest finished one at once.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

namespace kel::driver {

class FreshDocument {
 public:
  // build may throw; that build then counts as failed.
  FreshDocument(std::function<std::string()> build, std::chrono::milliseconds wait);
  // Stops the builder (see stop()).
  ~FreshDocument();
  FreshDocument(const FreshDocument&) = delete;
  FreshDocument& operator=(const FreshDocument&) = delete;

  // Starts the builder thread; false when the system refused it.
  bool start();
  // Ends the builder after the build it runs; asks then waiting get nullopt. start() may follow.
  void stop();
  // The document as described above; until a first build finishes it waits for that one.
  // nullopt when the build it returns failed, or when the builder is not running.
  std::optional<std::string> get();

 private:
  void run();

  const std::function<std::string()> build_;
  const std::chrono::milliseconds wait_;
  std::mutex lock_;
  std::condition_variable changed_;
  uint64_t asked_ = 0;                 // asks so far; written by get() under lock_
  uint64_t built_ = 0;                 // asks the newest build answers; written by the builder under lock_
  bool finished_any_ = false;          // written by the builder under lock_
  bool building_ = false;              // written by the builder under lock_
  std::chrono::steady_clock::time_point build_started_;  // written by the builder under lock_
  std::optional<std::string> newest_;  // written by the builder under lock_
  bool running_ = false;               // guarded by lock_
  bool stopping_ = false;              // guarded by lock_
  std::thread builder_;                // touched only by start() and stop()
};

}  // namespace kel::driver
