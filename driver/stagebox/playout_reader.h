#pragma once
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>

#include "common/audio/continuity_repair.h"
#include "common/audio/event_ring.h"
#include "driver/stagebox/io_size_learning.h"
#include "driver/stagebox/margin_pair.h"
#include "driver/stagebox/playout_counters.h"
#include "driver/stagebox/playout_ring.h"
#include "driver/stagebox/playout_targets.h"
#include "driver/stagebox/playout_tuning.h"
#include "driver/stagebox/ring_level_servo.h"
#include "driver/stagebox/start_trace.h"
#include "driver/stagebox/start_trace_record.h"

namespace kel::driver {

// The read side of the input playout, run by the audio server's IO thread without a lock: learns the
// host's IO size, keeps the ring level near a setpoint that follows it, primes and aligns at start,
// rides out underruns with a rebase and a growing margin, drops frames the host skipped, trims
// surplus by crossfade or flush, runs the ring-level servo and records the start trace. It alone
// moves the ring's read position. Requests from other threads arrive through atomics; the owner's
// configure and reset touch the rest only while no read is in progress. Never allocates.
class PlayoutReader {
 public:
  static constexpr uint32_t kWorkSamples = 32768;
  static constexpr uint32_t kMinIoFrames = IoSizeLearning::kMinFrames;
  static constexpr uint32_t kMaxIoFrames = IoSizeLearning::kMaxFrames;
  static constexpr uint32_t kTrimPersist = 160;
  static constexpr uint32_t kSkipCountdown = 8;
  static constexpr uint32_t kSkipHoldReads = 160;
  static constexpr uint32_t kLowReadsForEpisode = 8;
  static constexpr uint32_t kLevelWatchMinIo = 256;
  static constexpr uint32_t kMinCrossfadeFrames = 8;

  PlayoutReader(PlayoutRing& ring, PlayoutTuning& tuning, PlayoutCounters& counters, EventRing& events,
                StartTrace& trace);
  PlayoutReader(const PlayoutReader&) = delete;
  PlayoutReader& operator=(const PlayoutReader&) = delete;

  // Serves one IO cycle: writes up to frames interleaved frames of channels samples (the ring's frame
  // width, checked by the owner) to out and returns how many; frames after a short result are not
  // written. Returns frames for silent priming and crossfade trims, 0 while an underrun episode waits.
  size_t read(float* out, size_t frames, uint32_t channels, uint16_t packet_frames);

  // One step of the ring-level servo; returns whether the published level is valid.
  bool update_level(uint32_t level, uint32_t frames, uint32_t setpoint);
  // Grows the margin by one step (applied by the next read) and records the growth.
  void grow_margin();

  // Any thread: the IO cycle size for the next read.
  void note_io_cycle_frames(uint32_t frames) { host_buffer_hint_.store(frames, std::memory_order_relaxed); }
  // Any thread: the next read restarts with silent priming, margin growth from scratch and a start trace.
  void request_start() { start_request_.store(true, std::memory_order_release); }
  // IO thread: the host skipped frames of input; the next reads drop as many above the setpoint, and
  // what has not arrived by the end of the countdown once the level has stayed above it.
  void note_input_gap(uint32_t frames);

  // Owner, with no read in progress: the next read restarts from priming and learns the IO size
  // anew; on_reset also drops the IO cycle size noted for it.
  void on_configure() { request_restart(); }
  void on_reset();

  // Read-side state, for the IO thread or while no read is in progress.
  uint32_t quantum() const { return targets_.quantum; }
  uint32_t margin() const { return targets_.margin; }
  uint32_t target_low() const { return targets_.target_low; }
  uint32_t target_trim() const { return targets_.target_trim; }
  uint32_t target_flush() const { return targets_.target_flush; }
  uint32_t host_frames() const { return host_frames_; }
  uint32_t host_frames_candidate() const { return host_frames_candidate_; }
  uint32_t skip_pending() const { return skip_pending_.load(std::memory_order_relaxed); }
  uint32_t skip_credit() const { return skip_credit_; }
  uint32_t skip_hold_reads() const { return skip_hold_reads_; }
  uint32_t burst_watch_reads() const { return burst_watch_reads_; }
  bool priming() const { return phase_ == Phase::kPriming; }
  bool started() const { return started_; }
  bool underrun_episode() const { return phase_ == Phase::kUnderrun || episode_at_alignment_; }
  bool growth_deferred() const { return growth_deferred_; }
  uint32_t low_reads() const { return low_reads_; }
  const RingLevelServo& servo() const { return servo_; }

 private:
  // Where the read side stands since its last restart.
  enum class Phase : uint8_t {
    kPriming,    // waiting until the ring holds the setpoint, then aligning once
    kStreaming,  // reading out while the level, the host's skips and the surplus are watched
    kUnderrun,   // an underrun episode: nothing is read until the ring refills, then a rebase
  };
  // What priming made of a read.
  enum class PrimeResult : uint8_t { kSilence, kPassThrough, kAligned };

  // One read in progress: its arguments, the ring level it sees, its trace record and what the
  // stages decided for the output repair.
  struct Cycle {
    float* out;
    uint32_t frames;
    uint64_t channels;
    uint32_t hint;  // IO cycle size noted for this read; above frames, the host reads in parts
    uint32_t avail = 0;
    StartTraceRecord record{};
    bool fade_in = false;
    bool trim_wanted = false;
  };

  // Restarts from priming: servo, level watch, skips, output repair and targets start again;
  // forget_io_size for a reset, kept for a start request.
  void restart(bool forget_io_size);
  // Owner side: forgets the IO size at once and has the next read restart.
  void request_restart();
  void take_requests();
  void follow_io_size(const Cycle& cy, uint16_t packet_frames);
  bool learn_io_size(uint64_t size);
  bool targets_inputs_changed(uint16_t packet_frames) const;
  void recompute_targets(uint16_t packet_frames);

  // The stages of a read, in order.
  PrimeResult prime(Cycle& cy, uint16_t packet_frames);
  void watch_level(const Cycle& cy);
  bool wait_or_rebase(Cycle& cy);
  void settle_host_skips(Cycle& cy);
  void settle_held_skips(Cycle& cy, uint32_t pending);
  bool trim(Cycle& cy);
  void flush(Cycle& cy);
  bool crossfade_one_frame(Cycle& cy);
  void count_read(Cycle& cy, size_t got);
  void repair(const Cycle& cy, size_t got);

  // Ends a deferred growth: grows only when the episode's short reads lasted less than grow_only_below_ms.
  void resolve_deferred_growth();
  // True when margin growth waits for the end of an underrun episode.
  bool defer_growth_until_episode_end() const;
  void forget_skips();
  uint32_t level() const { return ring_.level_frames(); }
  uint32_t drop(uint64_t frames) { return ring_.drop_frames(frames); }
  void push_event(uint16_t kind, uint64_t value);

  PlayoutRing& ring_;
  PlayoutTuning& tuning_;
  PlayoutCounters& counters_;
  EventRing& events_;
  StartTrace& trace_;

  ContinuityRepair out_repair_;
  std::unique_ptr<float[]> work_;
  RingLevelServo servo_;

  PlayoutTargets targets_{};
  uint32_t trim_persist_ = kTrimPersist;
  uint32_t above_count_ = 0;
  bool recompute_ = false;

  uint32_t host_frames_ = 0;
  uint32_t host_frames_candidate_ = 0;
  std::atomic<uint32_t> host_buffer_hint_{0};

  std::atomic<uint32_t> skip_pending_{0};
  std::atomic<uint32_t> skip_reads_{0};
  uint32_t skip_credit_ = 0;
  uint32_t skip_credit_reads_ = 0;
  // Reads after a gap's countdown during which the frames it still owes are expected to arrive late
  // (a receive backlog held up with the host); consecutive reads above the setpoint meanwhile, and
  // the lowest level they saw.
  uint32_t skip_hold_reads_ = 0;
  uint32_t skip_hold_above_ = 0;
  uint32_t skip_hold_lowest_ = 0;
  // Reads after a flush or a rebase during which a level above the trim threshold is cut again.
  uint32_t burst_watch_reads_ = 0;

  Phase phase_ = Phase::kPriming;
  bool silent_priming_ = false;  // priming answers with silence until aligned (after a start request)
  bool started_ = false;         // a full read happened since the last restart
  // A short read during priming after a full one: the episode begins at the alignment.
  bool episode_at_alignment_ = false;
  bool growth_deferred_ = false;  // the episode's margin growth waits for its end
  bool was_above_low_ = false;    // the level watch saw the setpoint reached
  uint32_t low_reads_ = 0;
  uint32_t short_reads_ = 0;
  std::atomic<bool> reset_request_{false};
  std::atomic<bool> start_request_{false};

  // Copies of the inputs the targets were last computed from.
  uint32_t cached_packet_frames_ = 0;
  uint32_t cached_sample_rate_ = 0;
  uint32_t cached_trim_headroom_ = 0;
  uint8_t cached_box_playout_byte_ = 0;
  uint32_t cached_fw_margin_ = 0;
  MarginPair cached_pair_{};
  uint32_t cached_ring_frames_ = 0;
};

}  // namespace kel::driver
