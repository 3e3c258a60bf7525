/*
 * Drives a plug-in's IO cycles along the device's sample timeline. configure() must succeed first:
 * it prepares the layout, the buffers and the plug-in's answers that the cycles use. start() then
 * launches thread_main(), which repeats step(): anchor() picks a buffer boundary when none is set,
 * run_cycle() performs the operations for it, and a fresh zero timestamp updates the rate or
 * forces a new anchor. The timeline fields have no lock and belong to the thread running cycles,
 * so the setup may change only while that thread is stopped.
 */
#include "tools/kel-hal-host/io_engine.h"

#include <cmath>
#include <cstring>
#include <system_error>

#include "platform/rt_thread.h"

namespace kel::halhost {
namespace {

using kel::platform::four_cc;

constexpr UInt32 kOpThread = kAudioServerPlugInIOOperationThread;
constexpr UInt32 kOpCycle = kAudioServerPlugInIOOperationCycle;
constexpr UInt32 kOpRead = kAudioServerPlugInIOOperationReadInput;
constexpr UInt32 kOpWrite = kAudioServerPlugInIOOperationWriteMix;

// These limits bound the allocation in configure(): a stream at both maxima needs 16384 * 1024
// floats, 64 MiB, for each of its two buffers.
constexpr uint32_t kMaxBufferFrames = 16384;
constexpr uint32_t kMaxStreamChannels = 1024;

// Sample time, host time and rate scalar are valid.
constexpr UInt32 kTimeStampFlags = 1u | 2u | 4u;

// Everything else counts as output side, including the thread and cycle operations, so callers
// must sort those two out first.
bool is_input_side(UInt32 op) {
  return op == kOpRead || op == kAudioServerPlugInIOOperationConvertInput ||
         op == kAudioServerPlugInIOOperationProcessInput;
}

// Peak absolute value of the finite samples; counts the others into non_finite.
float peak_of(const float* samples, size_t count, uint64_t* non_finite) {
  float peak = 0.0f;
  for (size_t i = 0; i < count; ++i) {
    const float a = std::fabs(samples[i]);
    // NaN and infinity are skipped so that one bad sample cannot spoil the peak: 0.25, -0.5, NaN
    // gives 0.5 and adds one to the count.
    if (!std::isfinite(a)) {
      ++*non_finite;
      continue;
    }
    if (a > peak) peak = a;
  }
  return peak;
}

}  // namespace

const std::vector<UInt32>& IoEngine::operation_order() {
  // Built on the first call, which configure() makes, so the cycle path does not pay for the
  // allocation.
  static const std::vector<UInt32> order = {
      kOpThread,
      kOpCycle,
      kOpRead,
      kAudioServerPlugInIOOperationConvertInput,
      kAudioServerPlugInIOOperationProcessInput,
      kAudioServerPlugInIOOperationProcessOutput,
      kAudioServerPlugInIOOperationMixOutput,
      kAudioServerPlugInIOOperationProcessMix,
      kAudioServerPlugInIOOperationConvertMix,
      kOpWrite,
  };
  return order;
}

IoEngine::IoEngine(AudioServerPlugInDriverRef driver, IIoClock& clock, IoStats& stats)
    : driver_(driver), clock_(clock), stats_(stats) {}

IoEngine::~IoEngine() { stop(); }

void IoEngine::set_lockstep(uint64_t cycles) {
  lockstep_ = cycles > 0;
  // Only this call sets the count; start() leaves it alone, which is how the total carries over
  // restarts.
  lockstep_remaining_.store(cycles);
}

bool IoEngine::configure(const IoEngineConfig& config, std::string* error) {
  auto refuse = [error](const std::string& why) {
    if (error) *error = why;
    return false;
  };
  // Tests for an unjoined thread rather than running(): a lock-step thread that has finished still
  // needs stop() before a new setup. All the checks come before the first assignment, so a refusal
  // leaves the previous configuration usable.
  if (thread_.joinable()) return refuse("IO is running");
  if (config.buffer_frames == 0 || config.buffer_frames > kMaxBufferFrames)
    return refuse("buffer of " + std::to_string(config.buffer_frames) + " frames cannot be run");
  // Written as a negated comparison so that NaN is refused too.
  if (!(config.sample_rate > 0.0) || !std::isfinite(config.sample_rate))
    return refuse("sample rate " + std::to_string(config.sample_rate) + " cannot be run");
  if (config.streams.empty()) return refuse("the device has no streams");
  for (const IoStreamLayout& s : config.streams) {
    if (s.channels == 0 || s.channels > kMaxStreamChannels)
      return refuse("stream " + std::to_string(s.id) + " has " + std::to_string(s.channels) + " channels");
  }
  config_ = config;
  nominal_ticks_per_frame_ = clock_.ticks_per_second() / config_.sample_rate;
  // The nominal rate serves until two zero timestamps yield a measured one. With 24,000,000 ticks
  // per second and 48000 Hz it is 500 ticks per frame.
  ticks_per_frame_ = nominal_ticks_per_frame_;
  stats_.zts_ticks_per_frame.store(0);

  answers_.clear();
  for (UInt32 op : operation_order()) {
    IoOperationAnswer a;
    a.operation = op;
    Boolean will = 0, in_place = 0;
    a.status = (*driver_)->WillDoIOOperation(driver_, config_.device, config_.client_id, op, &will, &in_place);
    // A failed query counts as not taking part, so the operation is left out of the cycles. The
    // answers are cached here, and will_do() looks them up without calling the plug-in.
    a.will_do = a.status == 0 && will != 0;
    a.in_place = a.will_do && in_place != 0;
    answers_.push_back(a);
  }

  buffers_.clear();
  for (const IoStreamLayout& s : config_.streams) {
    StreamBuffers b;
    b.layout = s;
    // Sized for one full buffer of interleaved samples, 512 frames of 2 channels being 1024
    // floats, so cycles need no resizing.
    b.main.assign(size_t(config_.buffer_frames) * s.channels, 0.0f);
    b.secondary.assign(size_t(config_.buffer_frames) * s.channels, 0.0f);
    buffers_.push_back(std::move(b));
  }
  if (output_) output_->set_sample_rate(config_.sample_rate);
  anchored_ = false;
  configured_ = true;
  return true;
}

bool IoEngine::start(std::string* error) {
  if (!configured_) {
    if (error) *error = "IO is not configured";
    return false;
  }
  if (thread_.joinable()) {
    if (error) *error = "IO is already running";
    return false;
  }
  // Both flags are cleared before the thread exists; a stop_ left over from the last stop() would
  // end it at once.
  stop_.store(false);
  thread_done_.store(false);
  anchored_ = false;
  try {
    thread_ = std::thread([this] { thread_main(); });
  } catch (const std::system_error& e) {
    if (error) *error = e.what();
    return false;
  }
  return true;
}

void IoEngine::stop() {
  // The flag is not looked at during a paced wait, so the join can last through that wait and the
  // cycle after it. It stays set afterwards, and run_cycles() returns 0 until start() clears it.
  stop_.store(true);
  if (thread_.joinable()) thread_.join();
}

bool IoEngine::will_do(UInt32 operation, bool* in_place) const {
  for (const IoOperationAnswer& a : answers_) {
    if (a.operation == operation) {
      if (in_place) *in_place = a.in_place;
      return a.will_do;
    }
  }
  // An operation that was not asked about is not performed, and *in_place stays untouched.
  return false;
}

// The call code tells which plug-in call failed. Errors are counted and the cycle goes on; the
// status and the call are separate atomics, so a reader may catch them from two different errors.
void IoEngine::note_error(UInt32 call, OSStatus status) {
  stats_.call_errors.fetch_add(1, std::memory_order_relaxed);
  stats_.last_error_status.store(uint32_t(status), std::memory_order_relaxed);
  stats_.last_error_call.store(call, std::memory_order_relaxed);
}

void IoEngine::thread_main() {
  kel::platform::set_current_thread_name("kel-hal-io");
  stats_.thread_starts.fetch_add(1);
  if (config_.realtime) {
    // 512 frames at 48000 Hz give a period of 10,666,666 ns, with a quarter and a half of it as
    // the other two arguments. A refusal is only recorded, and IO runs anyway.
    const uint64_t period_ns = uint64_t(1e9 * config_.buffer_frames / config_.sample_rate);
    const bool granted = kel::platform::set_current_thread_realtime(period_ns, period_ns / 4, period_ns / 2);
    stats_.realtime_granted.store(granted ? 1 : 0);
  } else {
    stats_.realtime_granted.store(0);
  }
  const bool thread_op = will_do(kOpThread, nullptr);
  // The thread operation encloses all cycles, so it has no cycle info to pass. The answer is kept
  // in thread_op so that Begin and End stay paired.
  if (thread_op) {
    const OSStatus st = (*driver_)->BeginIOOperation(driver_, config_.device, config_.client_id, kOpThread,
                                                     config_.buffer_frames, nullptr);
    if (st != 0) note_error(four_cc("Begn"), st);
  }
  if (lockstep_) {
    while (!stop_.load(std::memory_order_relaxed) && lockstep_remaining_.load() > 0) {
      // Counts down after the cycle has run, so finished() does not turn true while the last one
      // is still in progress.
      if (run_cycles(1, false) == 1) lockstep_remaining_.fetch_sub(1);
    }
  } else {
    while (!stop_.load(std::memory_order_relaxed)) step(true);
  }
  if (thread_op) {
    const OSStatus st = (*driver_)->EndIOOperation(driver_, config_.device, config_.client_id, kOpThread,
                                                   config_.buffer_frames, nullptr);
    if (st != 0) note_error(four_cc("End "), st);
  }
  // Lets running() report the end of a lock-step run although the thread has not been joined yet.
  thread_done_.store(true);
}

uint64_t IoEngine::run_cycles(uint64_t count, bool paced) {
  uint64_t done = 0;
  for (uint64_t i = 0; i < count && !stop_.load(std::memory_order_relaxed); ++i) {
    if (step(paced)) ++done;
  }
  return done;
}

bool IoEngine::read_zero_timestamp() {
  Float64 sample = 0.0;
  UInt64 host = 0, seed = 0;
  const OSStatus st =
      (*driver_)->GetZeroTimeStamp(driver_, config_.device, config_.client_id, &sample, &host, &seed);
  stats_.zts_reads.fetch_add(1, std::memory_order_relaxed);
  if (st != 0) {
    // The previous timestamp stays in force after a failed read, so cycles continue on the old
    // timeline.
    note_error(four_cc("zero"), st);
    return false;
  }
  if (!stats_.zts_have_first.load(std::memory_order_relaxed)) {
    stats_.zts_first_sample.store(double_bits(sample), std::memory_order_relaxed);
    stats_.zts_first_host.store(host, std::memory_order_relaxed);
    stats_.zts_first_seed.store(seed, std::memory_order_relaxed);
    stats_.zts_have_first.store(1, std::memory_order_relaxed);
  }
  stats_.zts_last_sample.store(double_bits(sample), std::memory_order_relaxed);
  stats_.zts_last_host.store(host, std::memory_order_relaxed);
  stats_.zts_last_seed.store(seed, std::memory_order_relaxed);

  bool changed = false;
  if (!have_zts_) {
    // The first reading counts as a change: an anchor chosen without it rests on a made-up
    // timeline.
    changed = true;
  } else if (seed != zts_seed_) {
    stats_.zts_seed_changes.fetch_add(1, std::memory_order_relaxed);
    // Under a new seed the samples are not comparable with the old ones, so no rate is derived
    // from the pair.
    changed = true;
  } else if (sample < zts_sample_ || (sample == zts_sample_ && host != zts_host_)) {
    stats_.zts_anomalies.fetch_add(1, std::memory_order_relaxed);
  } else if (sample > zts_sample_) {
    const double frames = sample - zts_sample_;
    const double period = config_.zero_timestamp_period;
    const bool whole_periods = period > 0 && std::fmod(frames, period) == 0.0;
    const double observed = host > zts_host_ ? double(host - zts_host_) / frames : 0.0;
    // The measured rate is used only if the step spans whole periods and lies within 1% of
    // nominal. With a nominal 500 and a period of 512, 1024 frames in 515,000 ticks give about
    // 502.9 and are accepted; 520,000 ticks give about 507.8 and count as an anomaly. A period of
    // 0 makes any advance an anomaly.
    if (!whole_periods || observed <= 0.0 || std::fabs(observed / nominal_ticks_per_frame_ - 1.0) > 0.01) {
      stats_.zts_anomalies.fetch_add(1, std::memory_order_relaxed);
    } else {
      ticks_per_frame_ = observed;
      stats_.zts_ticks_per_frame.store(double_bits(observed), std::memory_order_relaxed);
    }
  }
  // Taken over even after an anomaly, so the next reading is compared with the latest one.
  zts_sample_ = sample;
  zts_host_ = host;
  zts_seed_ = seed;
  have_zts_ = true;
  return changed;
}

uint64_t IoEngine::host_time_at(double sample_time) const {
  // Extends the line through the last zero timestamp: at 500 ticks per frame, 512 frames after it
  // lies 256,000 ticks later. Results below zero are clamped, since converting a negative double
  // to unsigned is undefined.
  const double h = double(zts_host_) + (sample_time - zts_sample_) * ticks_per_frame_;
  return h > 0.0 ? uint64_t(h) : 0;
}

void IoEngine::anchor() {
  read_zero_timestamp();
  const uint64_t now = clock_.now();
  // Without any reading yet, sample 0 is placed at the current time so that cycles can still run.
  if (!have_zts_) {
    zts_sample_ = 0.0;
    zts_host_ = now;
  }
  // Both times become doubles before subtracting, because now may precede the zero timestamp and
  // an unsigned difference would wrap.
  const double current = zts_sample_ + (double(now) - double(zts_host_)) / ticks_per_frame_;
  const double buffer = config_.buffer_frames;
  // Takes the next boundary strictly after the current position: with a buffer of 512, both 1300
  // and exactly 1024 lead to 1536.
  next_sample_ = (std::floor(current / buffer) + 1.0) * buffer;
  anchored_ = true;
}

bool IoEngine::step(bool paced) {
  if (!anchored_) anchor();
  const uint64_t due = host_time_at(next_sample_);
  if (paced) clock_.wait_until(due);
  const uint64_t now = clock_.now();
  if (paced) {
    const uint64_t late = now > due ? now - due : 0;
    // More than one buffer late, 256,000 ticks for 512 frames at 500 each, the cycle is skipped
    // rather than run. Dropping the anchor makes the next step resume from the current time
    // instead of working through the missed buffers.
    if (double(late) > config_.buffer_frames * ticks_per_frame_) {
      stats_.overloads.fetch_add(1, std::memory_order_relaxed);
      anchored_ = false;
      return false;
    }
    stats_.late_sum_ns.fetch_add(late, std::memory_order_relaxed);
    raise_max(stats_.late_max_ns, late);
    raise_max(stats_.interval_late_max_ns, late);
  }
  run_cycle(next_sample_, now);
  next_sample_ += config_.buffer_frames;
  // Read after the cycle, so a new seed takes effect from the next step, which anchors again.
  if (read_zero_timestamp()) anchored_ = false;
  return true;
}

void IoEngine::run_cycle(double cycle_sample, uint64_t now) {
  const double buffer = config_.buffer_frames;
  const double rate_scalar = nominal_ticks_per_frame_ > 0 ? ticks_per_frame_ / nominal_ticks_per_frame_ : 1.0;
  auto stamp = [&](AudioTimeStamp& ts, double sample, uint64_t host) {
    ts.mSampleTime = sample;
    ts.mHostTime = host;
    ts.mRateScalar = rate_scalar;
    ts.mFlags = kTimeStampFlags;
  };
  AudioServerPlugInIOCycleInfo info{};
  info.mIOCycleCounter = cycle_counter_++;
  info.mNominalIOBufferFrameSize = config_.buffer_frames;
  // Input lies one buffer plus its safety offset behind the cycle, output the same distance ahead.
  // For cycle 1536, buffer 512 and offsets of 32, input starts at 992 and output at 2080.
  const double in_time = cycle_sample - buffer - config_.input_safety_offset;
  const double out_time = cycle_sample + buffer + config_.output_safety_offset;
  stamp(info.mInputTime, in_time, host_time_at(in_time));
  stamp(info.mOutputTime, out_time, host_time_at(out_time));
  // The main host time is the moment the cycle really began, the device host time the one its
  // timeline predicts.
  stamp(info.mMainHostTime, cycle_sample, now);
  stamp(info.mDeviceHostTime, cycle_sample, host_time_at(cycle_sample));
  stats_.last_cycle_sample.store(double_bits(cycle_sample), std::memory_order_relaxed);

  const uint64_t t0 = clock_.now();
  const bool cycle_op = will_do(kOpCycle, nullptr);
  if (cycle_op) {
    const OSStatus st = (*driver_)->BeginIOOperation(driver_, config_.device, config_.client_id, kOpCycle,
                                                     config_.buffer_frames, &info);
    if (st != 0) note_error(four_cc("Begn"), st);
  }
  bool output_filled = false;
  for (UInt32 op : operation_order()) {
    if (op == kOpThread || op == kOpCycle || !will_do(op, nullptr)) continue;
    // The source is filled once, before the first output-side operation, so later ones work on the
    // same samples. If the plug-in takes part in none, the source is not consumed.
    if (!is_input_side(op) && !output_filled) {
      // The mix this client contributes: the source on the first output stream, silence elsewhere.
      bool first = true;
      for (StreamBuffers& b : buffers_) {
        if (b.layout.input) continue;
        if (first && output_) {
          output_->fill(b.main.data(), config_.buffer_frames, b.layout.channels);
        } else {
          std::memset(b.main.data(), 0, b.main.size() * sizeof(float));
        }
        first = false;
        uint64_t ignored = 0;
        // Measured before the plug-in touches the buffer, so this is the level of the source.
        const float peak = peak_of(b.main.data(), b.main.size(), &ignored);
        raise_max(stats_.out_peak, level_bits(peak));
        raise_max(stats_.interval_out_peak, level_bits(peak));
      }
      output_filled = true;
    }
    run_operation(op, info);
  }
  if (cycle_op) {
    const OSStatus st = (*driver_)->EndIOOperation(driver_, config_.device, config_.client_id, kOpCycle,
                                                   config_.buffer_frames, &info);
    if (st != 0) note_error(four_cc("End "), st);
  }
  const uint64_t t1 = clock_.now();
  const uint64_t work = t1 > t0 ? t1 - t0 : 0;
  stats_.work_sum_ns.fetch_add(work, std::memory_order_relaxed);
  raise_max(stats_.work_max_ns, work);
  raise_max(stats_.interval_work_max_ns, work);
  stats_.cycles.fetch_add(1, std::memory_order_relaxed);
  if (cycle_log_) cycle_log_->record(now);
}

void IoEngine::run_operation(UInt32 op, const AudioServerPlugInIOCycleInfo& info) {
  bool in_place = false;
  will_do(op, &in_place);
  const bool input_side = is_input_side(op);
  const UInt32 frames = config_.buffer_frames;
  OSStatus st = (*driver_)->BeginIOOperation(driver_, config_.device, config_.client_id, op, frames, &info);
  if (st != 0) note_error(four_cc("Begn"), st);
  bool first_input = true;
  for (StreamBuffers& b : buffers_) {
    if (b.layout.input != input_side) continue;
    float* main = b.main.data();
    void* secondary = in_place ? nullptr : b.secondary.data();
    // A plug-in that writes nothing then yields silence instead of the previous cycle's input.
    if (op == kOpRead) std::memset(main, 0, b.main.size() * sizeof(float));
    st = (*driver_)->DoIOOperation(driver_, config_.device, b.layout.id, config_.client_id, op, frames, &info, main,
                                   secondary);
    if (st != 0) note_error(four_cc("DoIO"), st);
    if (op == kOpRead) {
      stats_.read_calls.fetch_add(1, std::memory_order_relaxed);
      uint64_t non_finite = 0;
      const float peak = peak_of(main, b.main.size(), &non_finite);
      if (non_finite) stats_.in_non_finite.fetch_add(non_finite, std::memory_order_relaxed);
      raise_max(stats_.in_peak, level_bits(peak));
      raise_max(stats_.interval_in_peak, level_bits(peak));
      // Only the first input stream is recorded, as it stands after the read and before any
      // convert or process operation.
      if (first_input && recorder_) recorder_->offer(main, frames, b.layout.channels);
      first_input = false;
    } else if (op == kOpWrite) {
      stats_.write_calls.fetch_add(1, std::memory_order_relaxed);
    }
  }
  st = (*driver_)->EndIOOperation(driver_, config_.device, config_.client_id, op, frames, &info);
  if (st != 0) note_error(four_cc("End "), st);
}

}  // namespace kel::halhost
