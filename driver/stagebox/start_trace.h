#pragma once
#include <atomic>
#include <cstdint>
#include <memory>
#include <vector>

#include "driver/stagebox/start_trace_record.h"

namespace kel::driver {

// The start trace: one StartTraceRecord per read for the first 8192 reads after arming. The IO thread
// arms and commits; the control side takes a finished trace once. The state moves only by
// compare-and-swap: 0 idle, 1 recording, 2 full, 3 being taken.
class StartTrace {
 public:
  static constexpr uint32_t kCapacity = 8192;
  enum State : uint8_t { kIdle = 0, kRecording = 1, kFull = 2, kTaking = 3 };

  StartTrace();
  StartTrace(const StartTrace&) = delete;
  StartTrace& operator=(const StartTrace&) = delete;

  // IO thread: starts a new recording (nothing while a take is in progress).
  void arm();
  // IO thread: true while recording, so the read should produce a record.
  bool recording() const { return state_.load(std::memory_order_acquire) == kRecording; }
  // IO thread: appends a record; the 8192nd one completes the trace.
  void commit(const StartTraceRecord& record);
  // Control side: copies a completed trace into out (allocates) and makes the trace idle; false
  // (out untouched) unless a completed trace waits.
  bool take(std::vector<StartTraceRecord>& out);

  uint8_t state() const { return state_.load(std::memory_order_acquire); }
  uint32_t length() const { return length_.load(std::memory_order_acquire); }

 private:
  std::unique_ptr<StartTraceRecord[]> records_;
  std::atomic<uint8_t> state_{kIdle};
  std::atomic<uint32_t> length_{0};
};

}  // namespace kel::driver
