/*
 * Serves reads from the input ring while holding the ring's level near a setpoint. A read() first
 * takes pending reset and start requests, relearns the IO size and rebuilds the targets if an
 * input changed, then acts on the phase: priming, streaming or underrun. Priming waits for enough
 * frames and cuts the surplus; streaming drops what the host skipped and trims a lasting excess;
 * an underrun episode delivers nothing until the setpoint is reached again. One Cycle carries the
 * level, the trace flags and the wish for a fade-in through these steps, so a step that drops
 * frames refreshes cy.avail before a later step uses it.
 */
#include "driver/stagebox/playout_reader.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <limits>

#include "common/audio/event_record.h"

namespace kel::driver {

namespace {

// The trace record takes 16-bit values, so a larger one is stored as 65535 instead of wrapping.
uint16_t cap16(uint64_t v) { return uint16_t(std::min<uint64_t>(v, 65535)); }

}  // namespace

PlayoutReader::PlayoutReader(PlayoutRing& ring, PlayoutTuning& tuning, PlayoutCounters& counters, EventRing& events,
                             StartTrace& trace)
    : ring_(ring), tuning_(tuning), counters_(counters), events_(events), trace_(trace),
      work_(new float[kWorkSamples]()) {}

void PlayoutReader::push_event(uint16_t kind, uint64_t value) {
  events_.push(kind, uint32_t(std::min<uint64_t>(value, std::numeric_limits<uint32_t>::max())));
}

// Adds to the frames still owed and starts the countdown afresh, so a second gap before the first
// is settled gets the full number of reads again. The dropping itself happens in
// settle_host_skips().
void PlayoutReader::note_input_gap(uint32_t frames) {
  skip_pending_.fetch_add(frames, std::memory_order_relaxed);
  if (frames != 0) {
    skip_reads_.store(kSkipCountdown, std::memory_order_relaxed);
    push_event(kEventHostSkip, frames);
  }
}

void PlayoutReader::on_reset() {
  host_buffer_hint_.store(0, std::memory_order_relaxed);
  request_restart();
}

// Raises a flag that the next read() turns into restart(true); the release store pairs with the
// exchange in take_requests().
void PlayoutReader::request_restart() {
  host_frames_ = 0;
  host_frames_candidate_ = 0;
  reset_request_.store(true, std::memory_order_release);
}

inline void PlayoutReader::forget_skips() {
  skip_pending_.store(0, std::memory_order_relaxed);
  skip_reads_.store(0, std::memory_order_relaxed);
  skip_hold_reads_ = 0;
  skip_hold_above_ = 0;
}

// Returns to priming with no open episode and no skips owed. Setting recompute_ makes the same
// read rebuild the targets. extra_margin is left alone, so a margin grown earlier outlives a plain
// reset.
void PlayoutReader::restart(bool forget_io_size) {
  out_repair_.reset();
  servo_.restart();
  if (forget_io_size) host_frames_ = 0;
  host_frames_candidate_ = 0;
  forget_skips();
  skip_credit_ = 0;
  skip_credit_reads_ = 0;
  burst_watch_reads_ = 0;
  was_above_low_ = false;
  low_reads_ = 0;
  short_reads_ = 0;
  recompute_ = true;
  phase_ = Phase::kPriming;
  started_ = false;
  episode_at_alignment_ = false;
  growth_deferred_ = false;
}

inline void PlayoutReader::take_requests() {
  if (reset_request_.exchange(false, std::memory_order_acq_rel)) restart(true);
  // A start also discards the ring's content and the grown margin but keeps the learned IO size.
  // silent_priming_ is not touched by restart() and holds until the alignment in prime().
  if (start_request_.exchange(false, std::memory_order_acq_rel)) {
    drop(std::numeric_limits<uint64_t>::max());
    targets_.extra_margin = 0;
    restart(false);
    silent_priming_ = true;
    trace_.arm();
  }
}

bool PlayoutReader::learn_io_size(uint64_t size) {
  return IoSizeLearning::see(size, host_frames_ != 0, &host_frames_, &host_frames_candidate_) ==
         IoSizeLearning::Step::kAdopted;
}

// Compares with the inputs of the last rebuild, because a rebuild zeroes above_count_ and
// low_reads_: doing it on every read would keep restarting those counts.
bool PlayoutReader::targets_inputs_changed(uint16_t packet_frames) const {
  return packet_frames != cached_packet_frames_ || tuning_.sample_rate() != cached_sample_rate_ ||
         tuning_.trim_headroom_frames() != cached_trim_headroom_ ||
         tuning_.box_playout_byte() != cached_box_playout_byte_ ||
         tuning_.fw_margin_half_quanta() != cached_fw_margin_ || !(tuning_.selected_pair() == cached_pair_) ||
         ring_.capacity_frames() != cached_ring_frames_;
}

void PlayoutReader::recompute_targets(uint16_t packet_frames) {
  cached_packet_frames_ = packet_frames;
  cached_sample_rate_ = tuning_.sample_rate();
  cached_trim_headroom_ = tuning_.trim_headroom_frames();
  cached_box_playout_byte_ = tuning_.box_playout_byte();
  cached_fw_margin_ = tuning_.fw_margin_half_quanta();
  cached_pair_ = tuning_.selected_pair();
  cached_ring_frames_ = ring_.capacity_frames();
  PlayoutTargets::Inputs in;
  in.packet_frames = cached_packet_frames_;
  in.host_frames = host_frames_;
  in.sample_rate = cached_sample_rate_;
  in.fw_margin_half_quanta = cached_fw_margin_;
  in.trim_headroom_frames = cached_trim_headroom_;
  in.pair = cached_pair_;
  in.extra_margin = targets_.extra_margin;
  in.ring_frames = cached_ring_frames_;
  targets_.compute(in);
  trim_persist_ = kTrimPersist;
  above_count_ = 0;
  recompute_ = false;
  was_above_low_ = false;
  low_reads_ = 0;
}

bool PlayoutReader::defer_growth_until_episode_end() const {
  // Without a sample rate an episode's length cannot be compared with the limit, so the margin
  // then grows at once.
  return tuning_.grow_only_below_ms() != 0 && tuning_.sample_rate() != 0;
}

// Growth by 1 half quantum with a quantum of 128 adds 64 frames. The capped margin m serves only
// the event; the new targets come from the rebuild that recompute_ asks for.
void PlayoutReader::grow_margin() {
  targets_.extra_margin += int64_t(uint64_t(tuning_.growth_half_quanta()) * targets_.quantum / 2);
  uint64_t m;
  if (targets_.extra_margin < 0) {
    m = targets_.base_margin;
  } else {
    m = std::min<uint64_t>(uint64_t(cached_pair_.max_quanta) * targets_.quantum,
                           targets_.base_margin + uint64_t(targets_.extra_margin));
  }
  recompute_ = true;
  PlayoutCounters::bump(counters_.margin_growths);
  push_event(kEventMarginGrowth, m);
}

// Grows the margin only after a short episode. 10 short reads of 512 frames at 48000 last about
// 107 ms: a limit of 200 ms lets it grow, a limit of 100 ms does not. The second test demands
// fewer than 1.5 short reads per millisecond of limit, which also bounds an episode whose IO size
// is unknown and whose computed length is therefore 0.
void PlayoutReader::resolve_deferred_growth() {
  growth_deferred_ = false;
  const uint64_t limit_ms = tuning_.grow_only_below_ms();
  const uint64_t lasted = uint64_t(host_frames_) * short_reads_ * 1000;
  if (lasted < limit_ms * tuning_.sample_rate() && 2 * uint64_t(short_reads_) < 3 * limit_ms) grow_margin();
}

bool PlayoutReader::update_level(uint32_t level, uint32_t frames, uint32_t setpoint) {
  return servo_.update(double(level), frames, setpoint, tuning_.sample_rate(), tuning_.ring_integral_ppb_per_frame_sec(),
                       tuning_.ring_max_integral_ppb());
}

size_t PlayoutReader::read(float* out, size_t frames, uint32_t channels, uint16_t packet_frames) {
  if (out == nullptr || frames == 0 || channels == 0 || frames > std::numeric_limits<uint32_t>::max()) return 0;
  // The hint is consumed by this one read. A hint above frames marks a read smaller than the
  // host's buffer, which the level watch and the trims leave out.
  Cycle cy{out, uint32_t(frames), channels, host_buffer_hint_.exchange(0, std::memory_order_relaxed)};
  take_requests();

  cy.avail = level();
  // A deferred growth is settled once the ring has refilled.
  if (growth_deferred_ && cy.avail >= targets_.target_low) resolve_deferred_growth();
  // Comes after the deferred growth, so a margin grown just now already counts in the targets this
  // read is judged by.
  follow_io_size(cy, packet_frames);

  // The answer is kept for the whole read, so a record is committed only if its levels were filled
  // in here.
  const bool tracing = trace_.recording();
  if (tracing) {
    const double avg = servo_.level_avg();
    cy.record.avail = cap16(cy.avail);
    cy.record.level = avg > 0.0 ? cap16(uint64_t(avg + 0.5)) : 0;
    cy.record.setpoint = cap16(targets_.target_low);
  }

  size_t got = 0;
  bool watch = true;
  // Silence ends the read, a pass-through is served without the level checks, and an alignment
  // goes on to them in the same read.
  if (phase_ == Phase::kPriming) {
    const PrimeResult primed = prime(cy, packet_frames);
    if (primed == PrimeResult::kSilence) got = cy.frames;
    watch = primed == PrimeResult::kAligned;
  }
  bool serve = got == 0;
  if (serve && watch) {
    watch_level(cy);
    if (phase_ == Phase::kUnderrun) {
      serve = wait_or_rebase(cy);
    } else {
      settle_host_skips(cy);
    }
  }
  if (serve) {
    // For a read smaller than the hinted buffer the difference is added to the level: 700 frames
    // held, a hint of 512 and a read of 128 enter as 1084.
    servo_.update(double(uint64_t(cy.avail) + (cy.hint > cy.frames ? cy.hint - cy.frames : 0)), cy.frames,
                  targets_.target_low, tuning_.sample_rate(), tuning_.ring_integral_ppb_per_frame_sec(),
                  tuning_.ring_max_integral_ppb());
    // trim() returns true only when it has already filled cy.out; after a flush it returns false
    // and the ordinary read takes over.
    got = trim(cy) ? cy.frames : ring_.read_frames(cy.out, cy.frames);
    count_read(cy, got);
    repair(cy, got);
  }

  if (tracing) trace_.commit(cy.record);
  return got;
}

inline void PlayoutReader::follow_io_size(const Cycle& cy, uint16_t packet_frames) {
  const bool size_changed = learn_io_size(std::max(cy.frames, cy.hint));
  if (size_changed || recompute_ || targets_inputs_changed(packet_frames)) recompute_targets(packet_frames);
}

inline PlayoutReader::PrimeResult PlayoutReader::prime(Cycle& cy, uint16_t packet_frames) {
  // What priming waits for; never more than the ring holds.
  const uint32_t ring_frames = ring_.capacity_frames();
  uint64_t need = std::max(targets_.target_low, cy.frames);
  const bool provisional =
      host_frames_ == 0 && host_frames_candidate_ >= kMinIoFrames && host_frames_candidate_ % 16 == 0;
  if (provisional) {
    const uint64_t qp = PlayoutTargets::quantum_for(packet_frames, host_frames_candidate_, tuning_.sample_rate());
    const uint64_t h = PlayoutTargets::half_quanta_for(cached_fw_margin_, cached_pair_);
    // While the size is only a candidate the wait is estimated: a quantum of 480 with 3 half
    // quanta asks for 480 + 720 = 1200 frames.
    need = std::max(need, qp + h * qp / 2);
  }
  need = std::min<uint64_t>(need, ring_frames);
  // A buffer larger than the ring is served with what the ring holds.
  const uint64_t full_read = std::min(cy.frames, ring_frames);

  if (silent_priming_ && cy.avail < need) {
    std::fill_n(cy.out, size_t(cy.frames) * cy.channels, 0.0f);
    cy.record.flags |= StartTraceRecord::kSilence;
    return PrimeResult::kSilence;
  }
  // A size that is still a candidate does not align; the read takes what the ring has. Outside
  // silent priming a full read's worth is enough to align, even below need.
  if (provisional || cy.avail < full_read) return PrimeResult::kPassThrough;

  if (cy.avail > need) {
    drop(cy.avail - need);
    PlayoutCounters::bump(counters_.start_alignments);
  }
  // A short read during priming left its episode to be opened here, so this same read already goes
  // on to wait_or_rebase().
  phase_ = episode_at_alignment_ ? Phase::kUnderrun : Phase::kStreaming;
  episode_at_alignment_ = false;
  silent_priming_ = false;
  servo_.request_level_reset();
  forget_skips();
  cy.record.flags |= StartTraceRecord::kAlign;
  cy.avail = level();
  return PrimeResult::kAligned;
}

inline void PlayoutReader::watch_level(const Cycle& cy) {
  // A level persistently a quantum below the setpoint opens an episode.
  if (cy.hint > cy.frames || phase_ == Phase::kUnderrun) return;
  // With a setpoint of 1200 and a quantum of 480, a level of 720 counts towards an episode, while
  // 721 sets the count back to 0.
  const uint32_t low = targets_.target_low;
  if (cy.avail >= low) {
    was_above_low_ = true;
    low_reads_ = 0;
  } else if (was_above_low_ && targets_.quantum != 0 && host_frames_ >= kLevelWatchMinIo &&
             uint64_t(cy.avail) + targets_.quantum <= low && host_frames_ > cached_packet_frames_) {
    if (++low_reads_ >= kLowReadsForEpisode) {
      phase_ = Phase::kUnderrun;
      low_reads_ = 0;
      short_reads_ = 0;
    }
  } else {
    low_reads_ = 0;
  }
}

// While the level is below the setpoint this returns false, read() delivers 0 frames and
// short_reads_ measures the wait. Once it is reached, the surplus is dropped and streaming resumes
// with a fade-in.
inline bool PlayoutReader::wait_or_rebase(Cycle& cy) {
  if (cy.avail < targets_.target_low) {
    cy.record.flags |= StartTraceRecord::kWait;
    ++short_reads_;
    return false;
  }
  if (cy.avail > targets_.target_low) drop(cy.avail - targets_.target_low);
  if (growth_deferred_) resolve_deferred_growth();
  PlayoutCounters::bump(counters_.underrun_rebases);
  push_event(kEventRebase, short_reads_);
  // Zeroed only after the deferred growth and the event have used it as the episode's length.
  short_reads_ = 0;
  skip_credit_ = 0;
  skip_credit_reads_ = 0;
  burst_watch_reads_ = kSkipCountdown;
  // The rebase has settled the level, so frames owed from earlier gaps must not be cut again.
  forget_skips();
  low_reads_ = 0;
  servo_.request_level_reset();
  was_above_low_ = true;
  phase_ = Phase::kStreaming;
  growth_deferred_ = false;
  cy.record.flags |= StartTraceRecord::kRebase;
  cy.fade_in = true;
  cy.avail = level();
  return true;
}

inline void PlayoutReader::settle_host_skips(Cycle& cy) {
  // Frames the host skipped, less what a recent flush already cut.
  uint32_t pending = skip_pending_.load(std::memory_order_relaxed);
  if (pending == 0) return;
  if (skip_reads_.load(std::memory_order_relaxed) == 0) {
    settle_held_skips(cy, pending);
    return;
  }
  skip_hold_above_ = 0;
  // A recent flush may have cut frames this gap now owes, so its credit pays what the surplus
  // cannot. With 512 pending, a level of 1300, a setpoint of 1200 and a credit of 300, the
  // shortfall is 412: the credit covers 300, leaving 212 pending, of which the 100 surplus frames
  // are dropped below.
  if (skip_credit_reads_ != 0 && skip_credit_ != 0) {
    const uint32_t excess = cy.avail > targets_.target_low ? cy.avail - targets_.target_low : 0;
    if (pending > excess) {
      const uint32_t k = std::min(skip_credit_, pending - excess);
      skip_credit_ -= k;
      pending -= k;
      if (pending == 0) {
        skip_reads_.store(0, std::memory_order_relaxed);
        skip_pending_.store(0, std::memory_order_relaxed);
        return;
      }
    }
  }
  // The level is normally cut no lower than the setpoint. On the first read after a gap, while the
  // countdown is still full, a read no larger than a packet may cut down to just its own frames,
  // so it can still be served whole.
  uint32_t floor = targets_.target_low;
  if (skip_reads_.load(std::memory_order_relaxed) >= kSkipCountdown &&
      (cached_packet_frames_ == 0 || cy.frames <= cached_packet_frames_))
    floor = cy.frames;
  if (cy.avail > floor) {
    const uint32_t dropped = drop(std::min(cy.avail - floor, pending));
    pending -= dropped;
    if (pending == 0) skip_reads_.store(0, std::memory_order_relaxed);
    PlayoutCounters::bump(counters_.host_skipped_frames_playout, dropped);
    cy.record.flags |= StartTraceRecord::kSkip;
    cy.avail = level();
  }
  skip_pending_.store(pending, std::memory_order_relaxed);
}

inline void PlayoutReader::settle_held_skips(Cycle& cy, uint32_t pending) {
  // Frames a gap still owes after its countdown arrive late, all at once: they are dropped once the
  // level has stayed above the setpoint for a countdown's reads, down to the lowest level those reads
  // saw, so a level that only wobbles around the setpoint by a packet keeps its frames.
  const uint32_t low = targets_.target_low;
  if (cy.avail <= low) {
    skip_hold_above_ = 0;
    return;
  }
  // The first read of a run starts the minimum anew. If the lowest level of the run was 1260
  // against a setpoint of 1200, at most 60 frames are dropped.
  skip_hold_lowest_ = skip_hold_above_ == 0 ? cy.avail : std::min(skip_hold_lowest_, cy.avail);
  if (++skip_hold_above_ < kSkipCountdown) return;
  skip_hold_above_ = 0;
  const uint32_t dropped = drop(std::min(skip_hold_lowest_ - low, pending));
  pending -= dropped;
  if (pending == 0) skip_hold_reads_ = 0;
  skip_pending_.store(pending, std::memory_order_relaxed);
  PlayoutCounters::bump(counters_.host_skipped_frames_playout, dropped);
  cy.record.flags |= StartTraceRecord::kSkip;
  // A cut in the middle of the stream: faded in, and the servo restarts from the level it leaves.
  servo_.request_level_reset();
  cy.fade_in = true;
  cy.avail = level();
}

inline bool PlayoutReader::trim(Cycle& cy) {
  // A flush far above the setpoint, else one frame by crossfade when the surplus is large or lasts.
  if (cy.hint > cy.frames) return false;
  // Shortly after a flush or a rebase cut the ring to the setpoint, a level back above the trim
  // threshold is the rest of the same burst (a receive backlog still draining): it is cut as well
  // rather than left to one-frame trims for a minute.
  const bool burst_rest = burst_watch_reads_ != 0 && cy.avail > targets_.target_trim;
  // A flush returns at once, so the credit and burst counters it has just set do not tick in the
  // same read.
  if (burst_rest || cy.avail > targets_.target_flush) {
    above_count_ = 0;
    if (cy.avail > targets_.target_low) {
      flush(cy);
      return false;
    }
  } else if (cy.avail > 2ull * targets_.target_trim) {
    // Above twice the trim threshold one frame goes at once: with a threshold of 1300, a level of
    // 2700 below the flush threshold does not wait for trim_persist_ reads, while 1400 does.
    above_count_ = 0;
    cy.trim_wanted = true;
  } else if (cy.avail > targets_.target_trim) {
    if (++above_count_ >= trim_persist_) {
      above_count_ = 0;
      cy.trim_wanted = true;
    }
  } else if (servo_.level_avg() <= double(targets_.target_trim)) {
    // A read that finds the level at the threshold while the smoothed level stays above it holds the
    // count instead of restarting it: a surplus that packet arrivals make some reads miss is trimmed.
    above_count_ = 0;
  }
  // The credit lapses with its countdown, so an old flush cannot pay for a much later gap.
  if (skip_credit_reads_ != 0 && --skip_credit_reads_ == 0) skip_credit_ = 0;
  if (burst_watch_reads_ != 0) --burst_watch_reads_;
  return cy.trim_wanted && crossfade_one_frame(cy);
}

inline void PlayoutReader::flush(Cycle& cy) {
  const uint32_t dropped = drop(cy.avail - targets_.target_low);
  // A cut within the credit's reads adds to it: a following host gap may cover both.
  const uint32_t held = skip_credit_reads_ != 0 ? skip_credit_ : 0;
  // The sum saturates instead of wrapping: 100 frames still held and 300 just cut give a credit of
  // 400.
  skip_credit_ = held + std::min(dropped, std::numeric_limits<uint32_t>::max() - held);
  skip_credit_reads_ = kSkipCountdown;
  burst_watch_reads_ = kSkipCountdown;
  forget_skips();
  PlayoutCounters::bump(counters_.drift_trims);
  PlayoutCounters::bump(counters_.drift_flushes);
  push_event(kEventTrim, 1);
  cy.record.flags |= StartTraceRecord::kFlush;
  servo_.request_level_reset();
  was_above_low_ = false;
  low_reads_ = 0;
  cy.fade_in = true;
}

// Takes one frame more than it delivers, 513 for a read of 512, and blends the extra one away, so
// the ring falls by one frame without a jump. The ring read stands last in the condition: when an
// earlier test fails nothing has been consumed, and the caller can still do an ordinary read.
inline bool PlayoutReader::crossfade_one_frame(Cycle& cy) {
  const uint32_t f = cy.frames;
  const ContinuityWindow window{work_.get(), f + 1, f, uint16_t(std::min<uint64_t>(cy.channels, 65535))};
  if (f < kMinCrossfadeFrames || uint64_t(cy.avail) < uint64_t(f) + 1 ||
      (uint64_t(f) + 1) * cy.channels > kWorkSamples || !out_repair_.can_crossfade(window) ||
      ring_.read_frames(work_.get(), uint64_t(f) + 1) != f + 1)
    return false;
  out_repair_.apply_crossfade(window);
  std::memcpy(cy.out, work_.get(), size_t(f) * cy.channels * sizeof(float));
  PlayoutCounters::bump(counters_.drift_trims);
  PlayoutCounters::bump(counters_.drift_crossfades);
  push_event(kEventTrim, 0);
  cy.record.flags |= StartTraceRecord::kCrossfade;
  return true;
}

inline void PlayoutReader::count_read(Cycle& cy, size_t got) {
  // Full and short reads; a short read after a full one opens an episode.
  if (got == cy.frames) {
    started_ = true;
    short_reads_ = 0;
    // Frames still owed when the countdown ends are held for late arrival, then forgotten.
    const uint32_t sr = skip_reads_.load(std::memory_order_relaxed);
    if (sr != 0) {
      skip_reads_.store(sr - 1, std::memory_order_relaxed);
      if (sr == 1) {
        skip_hold_reads_ = skip_pending_.load(std::memory_order_relaxed) != 0 ? kSkipHoldReads : 0;
        skip_hold_above_ = 0;
      }
    } else if (skip_hold_reads_ != 0 && --skip_hold_reads_ == 0) {
      skip_pending_.store(0, std::memory_order_relaxed);
      skip_hold_above_ = 0;
    }
    return;
  }
  // The ring has run short, so no surplus is left from which to cut frames for earlier gaps.
  forget_skips();
  if (short_reads_ == 0) push_event(kEventInputUnderrun, cy.frames - got);
  cy.record.flags |= StartTraceRecord::kShort;
  ++short_reads_;
  // Before the first full read a shortage is only the ring filling up, not an episode, and must
  // not grow the margin.
  if (!started_ || underrun_episode()) return;
  if (defer_growth_until_episode_end()) {
    growth_deferred_ = true;
  } else {
    grow_margin();
  }
  // Priming must align first, so the episode is only noted here and prime() opens it.
  if (phase_ == Phase::kPriming) {
    episode_at_alignment_ = true;
  } else {
    phase_ = Phase::kUnderrun;
  }
}

inline void PlayoutReader::repair(const Cycle& cy, size_t got) {
  // Fade in after a jump, else keep the history; a trim keeps its own.
  if (got == 0) return;
  // The window covers just the got frames, so the rest of a short read's buffer is not treated as
  // audio.
  const ContinuityWindow window{cy.out, uint32_t(got), uint32_t(got), uint16_t(std::min<uint64_t>(cy.channels, 65535))};
  if (cy.fade_in) {
    out_repair_.apply_recovery(window);
  } else if (!cy.trim_wanted) {
    out_repair_.repair(window, false, ContinuityAction::None);
  }
}

}  // namespace kel::driver
