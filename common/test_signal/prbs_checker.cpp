/*
 * Follows a received stream against a periodic reference by switching between two states held in
 * locked_. Unlocked samples enter a circular window until search() finds that window in the
 * reference; locked ones are compared at position_, and a bad enough window of them sends the
 * checker back to searching. since_first_error_ counts on through both states, so a new lock can
 * be measured against the old one.
 */
#include "common/test_signal/prbs_checker.h"

namespace kel::driver {
namespace {

// Counters have one writer, the checking thread, so a plain load and store suffice.
template <typename T>
void add(std::atomic<T>& counter, T delta) {
  counter.store(counter.load(std::memory_order_relaxed) + delta, std::memory_order_relaxed);
}

}  // namespace

// Two arrays of 96 four-byte floats take 768 bytes and the count 4 more, so there is no padding.
static_assert(sizeof(PrbsChecker::MismatchCapture) == 772);

PrbsChecker::PrbsChecker() { reference_.reserve(PrbsReference::kDefaultLength); }

bool PrbsChecker::reserve(uint32_t length) { return reference_.reserve(length); }

bool PrbsChecker::reset(uint32_t seed, uint32_t length) {
  const bool built = reference_.build(seed, length);
  clear();
  return built;
}

bool PrbsChecker::prepare_reference(uint32_t seed, uint32_t length) {
  return reference_.matches(seed, length) || reference_.build(seed, length);
}

// Must not overlap check_sample(): add() loads and stores separately, so it could write an old
// total back over the zero.
void PrbsChecker::clear() {
  compared_.store(0, std::memory_order_relaxed);
  errors_.store(0, std::memory_order_relaxed);
  locks_.store(0, std::memory_order_relaxed);
  relocks_.store(0, std::memory_order_relaxed);
  last_slip_.store(0, std::memory_order_relaxed);
  total_slip_.store(0, std::memory_order_relaxed);
  locked_.store(false, std::memory_order_relaxed);
  clear_search();
  position_ = 0;
  first_error_position_ = 0;
  since_first_error_ = 0;
  had_lock_ = false;
  capture_active_ = false;
  capture_.count = 0;
}

void PrbsChecker::clear_search() {
  window_fill_ = 0;
  window_head_ = 0;
  burst_errors_ = 0;
  window_count_ = 0;
  window_errors_ = 0;
}

void PrbsChecker::check_sample(float x) {
  if (reference_.empty()) return;
  ++since_first_error_;
  if (locked_.load(std::memory_order_relaxed))
    check_locked(x);
  else
    search(x);
}

void PrbsChecker::check_locked(float x) {
  const uint32_t n = reference_.size();
  const uint32_t index = position_;
  const float expected = reference_.at(index);
  add<uint64_t>(compared_, 1);
  position_ = index + 1 == n ? 0 : index + 1;

  if (!(x == expected)) {  // a NaN never matches
    add<uint64_t>(errors_, 1);
    if (burst_errors_ == 0) {
      // A new burst: the capture starts with this sample.
      capture_.count = 0;
      capture_active_ = true;
      first_error_position_ = index;
      since_first_error_ = 1;
    }
    ++burst_errors_;
    ++window_errors_;
  }
  if (capture_active_ && capture_.count < kCaptureSamples) {
    capture_.received[capture_.count] = x;
    capture_.expected[capture_.count] = expected;
    ++capture_.count;
  }
  if (++window_count_ < kWindowSamples) return;

  // Windows do not overlap, so a slip late in one may leave fewer than 24 errors there; the lock
  // then survives until the next window ends.
  if (window_errors_ >= kWindowErrorLimit) {
    locked_.store(false, std::memory_order_relaxed);
    add<uint64_t>(relocks_, 1);
    window_fill_ = 0;
    window_head_ = 0;
    {
      std::lock_guard<std::mutex> lock(published_mutex_);
      published_ = capture_;
    }
    capture_active_ = false;
  }
  window_count_ = 0;
  window_errors_ = 0;
  // While locked, a burst ends with its window and the next mismatch restarts the capture. After a
  // loss, clear_search() zeroes the count at the next lock.
  if (locked_.load(std::memory_order_relaxed)) burst_errors_ = 0;
}

void PrbsChecker::search(float x) {
  if (window_fill_ < kAlignSamples) {
    window_[(window_head_ + window_fill_) % kAlignSamples] = x;
    if (++window_fill_ < kAlignSamples) return;
  } else {
    window_[window_head_] = x;
    window_head_ = (window_head_ + 1) % kAlignSamples;
  }

  float ordered[kAlignSamples];
  for (uint32_t k = 0; k < kAlignSamples; ++k) ordered[k] = window_[(window_head_ + k) % kAlignSamples];
  uint32_t start = 0;
  if (!reference_.find(ordered, kAlignSamples, start)) return;

  const uint64_t n = reference_.size();
  // The window ends at start + 31, so the next sample is 32 on: start 47990 of 48000 gives 48022
  // mod 48000 = 22.
  const uint64_t new_position = (uint64_t(start) + kAlignSamples) % n;
  if (had_lock_) {
    // The index due next had the old alignment held. The slip is folded to half a period either
    // way: with n 48000, new_position 10 and expected 47990 give -47980, which becomes +20.
    const uint64_t expected = (since_first_error_ + first_error_position_) % n;
    int64_t slip = int64_t(new_position) - int64_t(expected);
    const int64_t half = int64_t(n / 2);
    if (slip > half)
      slip -= int64_t(n);
    else if (slip < -half)
      slip += int64_t(n);
    last_slip_.store(slip, std::memory_order_relaxed);
    add<int64_t>(total_slip_, slip);
  }
  had_lock_ = true;
  position_ = uint32_t(new_position);
  clear_search();
  locked_.store(true, std::memory_order_relaxed);
  add<uint64_t>(locks_, 1);
}

PrbsChecker::MismatchCapture PrbsChecker::published_capture() const {
  std::lock_guard<std::mutex> lock(published_mutex_);
  return published_;
}

}  // namespace kel::driver
