#pragma once
#include <cstdint>

#include "driver/core/i_host_clock.h"
#include "platform/unfair_lock.h"

namespace kel::driver {

// A device's timeline of zero timestamps: one (sample time, host time) pair per period of frames,
// counted in host ticks of a frame duration that a rate correction can discipline, plus a seed
// that changes whenever the timeline is redrawn. Every operation is safe from any thread and
// takes the clock's lock only for arithmetic and one host-clock read; none allocates.
class ZeroTimestampClock {
 public:
  // discipline() result bits.
  static constexpr uint16_t kAccepted = 0x0001;
  static constexpr uint16_t kStepped = 0x0100;
  // Step threshold the zero-timestamp entry point disciplines with, in parts per million.
  static constexpr double kStepThresholdPpm = 50.0;
  // Rate used when 0 is given.
  static constexpr uint32_t kDefaultRate = 48000;

  // Every guarded field, read together.
  struct State {
    bool anchored;
    uint64_t anchor;
    uint64_t periods;
    uint64_t seed;
    double offset;
    double nominal_ticks_per_frame;
    double ticks_per_frame;
    double last_ticks_per_frame;
    double filtered_ticks_per_frame;
    double integral;
    bool disciplined;
  };

  // Counts periods of `period` frames at `rate` (0: 48000) on `clock`, which must outlive this
  // object; `update_frames` (0: period) is the spacing of discipline calls that sets the loop gain.
  ZeroTimestampClock(const IHostClock& clock, uint32_t rate, uint32_t period, uint32_t update_frames);
  ZeroTimestampClock(const ZeroTimestampClock&) = delete;
  ZeroTimestampClock& operator=(const ZeroTimestampClock&) = delete;

  // Writes the start of the most recent whole period to each non-null output; returns false and
  // leaves every output untouched when the frame duration is not a usable positive number.
  bool get(double* sample_time, uint64_t* host_time, uint64_t* seed);
  // Sets a new nominal rate (0: 48000), clears the rate correction and rebases; no result.
  void reset(uint32_t rate);
  // Starts a new seed with the timeline continuing from the current period; no result.
  void rebase();
  // Moves the frame duration towards a remote clock running rate_ppb faster, stepping (and
  // rebasing) beyond threshold_ppm; returns kAccepted (| kStepped), or 0 for input that is not
  // valid, not finite, or 200 ppm or more off, which changes nothing.
  uint16_t discipline(bool valid, double rate_ppb, double threshold_ppm);

  // The host clock this timeline counts on.
  const IHostClock& host_clock() const { return *clock_; }
  // Frames per zero-timestamp period.
  uint32_t period() const { return period_; }
  // Frames between two discipline calls.
  uint32_t update_frames() const { return update_frames_; }
  // Frame duration in host ticks currently in use.
  double ticks_per_frame() const;
  // Current timeline identity.
  uint64_t seed() const;
  // A consistent copy of every guarded field.
  State state() const;

 private:
  void rebase_locked();
  void control_step_locked(double target);

  const IHostClock* clock_;
  const uint32_t period_;
  const uint32_t update_frames_;

  mutable platform::UnfairLock lock_;
  bool anchored_ = false;
  uint64_t anchor_ = 0;
  uint64_t periods_ = 0;
  uint64_t seed_ = 0;
  double offset_ = 0.0;
  double nominal_ticks_per_frame_ = 0.0;
  double ticks_per_frame_ = 0.0;
  double last_ticks_per_frame_ = 0.0;
  double filtered_ticks_per_frame_ = 0.0;
  double integral_ = 0.0;
  bool disciplined_ = false;
};

}  // namespace kel::driver
