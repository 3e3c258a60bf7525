#include "driver/stagebox/playout_reader.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <limits>

#include "common/audio/event_record.h"

namespace kel::driver {

namespace {

uint16_t cap16(uint64_t v) { return uint16_t(std::min<uint64_t>(v, 65535)); }

}  // namespace

PlayoutReader::PlayoutReader(PlayoutRing& ring, PlayoutTuning& tuning, PlayoutCounters& counters, EventRing& events,
                             StartTrace& trace)
    : ring_(ring), tuning_(tuning), counters_(counters), events_(events), trace_(trace),
      work_(new float[kWorkSamples]()) {}

void PlayoutReader::push_event(uint16_t kind, uint64_t value) {
  events_.push(kind, uint32_t(std::min<uint64_t>(value, std::numeric_limits<uint32_t>::max())));
}

void PlayoutReader::note_input_gap(uint32_t frames) {
  skip_pending_.fetch_add(frames, std::memory_order_relaxed);
  if (frames != 0) {
    skip_reads_.store(kSkipCountdown, std::memory_order_relaxed);
    push_event(kEventHostSkip, frames);
  }
}

void PlayoutReader::on_configure() {
  std::fill_n(work_.get(), kWorkSamples, 0.0f);
  out_repair_.reset();
  host_frames_ = 0;
  host_frames_candidate_ = 0;
  skip_credit_ = 0;
  skip_credit_reads_ = 0;
  reset_request_.store(true, std::memory_order_release);
}

void PlayoutReader::on_reset() {
  above_count_ = 0;
  out_repair_.reset();
  host_frames_ = 0;
  host_frames_candidate_ = 0;
  host_buffer_hint_.store(0, std::memory_order_relaxed);
  skip_credit_ = 0;
  skip_credit_reads_ = 0;
  reset_request_.store(true, std::memory_order_release);
}

void PlayoutReader::apply_reset_request() {
  servo_.restart();
  was_above_low_ = false;
  low_reads_ = 0;
  short_reads_ = 0;
  host_frames_ = 0;
  host_frames_candidate_ = 0;
  skip_credit_ = 0;
  skip_credit_reads_ = 0;
  skip_pending_.store(0, std::memory_order_relaxed);
  skip_reads_.store(0, std::memory_order_relaxed);
  recompute_ = true;
  underrun_episode_ = false;
  growth_deferred_ = false;
  started_ = false;
  priming_ = true;
}

void PlayoutReader::apply_start_request() {
  drop(std::numeric_limits<uint64_t>::max());
  out_repair_.reset();
  targets_.extra_margin = 0;
  recompute_ = true;
  servo_.restart();
  low_reads_ = 0;
  short_reads_ = 0;
  skip_credit_ = 0;
  skip_credit_reads_ = 0;
  host_frames_candidate_ = 0;
  skip_pending_.store(0, std::memory_order_relaxed);
  skip_reads_.store(0, std::memory_order_relaxed);
  underrun_episode_ = false;
  growth_deferred_ = false;
  started_ = false;
  was_above_low_ = false;
  priming_ = true;
  silent_start_ = true;
  trace_.arm();
}

bool PlayoutReader::learn_io_size(uint64_t size) {
  if (size != 0 && size == host_frames_) {
    host_frames_candidate_ = 0;
    return false;
  }
  if (size >= kMinIoFrames && size <= kMaxIoFrames) {
    const uint32_t s = uint32_t(size);
    if ((host_frames_ == 0 && std::has_single_bit(s)) || s == host_frames_candidate_) {
      host_frames_ = s;
      host_frames_candidate_ = 0;
      return true;
    }
    host_frames_candidate_ = s;
    return false;
  }
  host_frames_candidate_ = 0;
  return false;
}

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
  return tuning_.grow_only_below_ms() != 0 && tuning_.sample_rate() != 0;
}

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
  const uint32_t f = uint32_t(frames);
  const uint64_t c = channels;

  // The IO cycle size noted for this read.
  const uint32_t hint = host_buffer_hint_.exchange(0, std::memory_order_relaxed);
  // Requests from the control side and the transport.
  if (reset_request_.exchange(false, std::memory_order_acq_rel)) apply_reset_request();
  if (start_request_.exchange(false, std::memory_order_acq_rel)) apply_start_request();

  uint32_t avail = level();
  // A deferred growth is settled once the ring has refilled.
  if (growth_deferred_ && underrun_episode_ && avail >= targets_.target_low) resolve_deferred_growth();

  // Learn the IO size; the targets follow it and their other inputs.
  const uint64_t io_size = std::max<uint64_t>(f, hint);
  const uint64_t extra = hint > f ? uint64_t(hint) - f : 0;
  const bool size_changed = learn_io_size(io_size);
  if (size_changed || recompute_ || targets_inputs_changed(packet_frames)) recompute_targets(packet_frames);

  // The start-trace record of this read.
  const bool tracing = trace_.recording();
  StartTraceRecord record;
  if (tracing) {
    const double avg = servo_.level_avg();
    record.avail = cap16(avail);
    record.level = avg > 0.0 ? cap16(uint64_t(avg + 0.5)) : 0;
    record.setpoint = cap16(targets_.target_low);
  }

  // What priming waits for; never more than the ring holds.
  const uint32_t ring_frames = ring_.capacity_frames();
  uint64_t need = std::max<uint64_t>(targets_.target_low, f);
  const bool provisional =
      host_frames_ == 0 && host_frames_candidate_ >= kMinIoFrames && host_frames_candidate_ % 16 == 0;
  if (provisional) {
    uint64_t qp = std::max<uint32_t>(packet_frames ? packet_frames : PlayoutTargets::kDefaultPacketFrames,
                                     host_frames_candidate_);
    if (tuning_.sample_rate() >= PlayoutTargets::kHighRate && qp < 33) qp = PlayoutTargets::kHighRateMinQuantum;
    const uint64_t h = PlayoutTargets::half_quanta_for(cached_fw_margin_, cached_pair_);
    need = std::max(need, qp + h * qp / 2);
  }
  need = std::min<uint64_t>(need, ring_frames);
  // A buffer larger than the ring is served with what the ring holds.
  const uint64_t full_read = std::min<uint64_t>(f, ring_frames);

  bool fade_in = false;
  bool trim_wanted = false;
  size_t got = 0;
  bool output_done = false;  // the result is final: no servo step, trim, read-out or repair
  bool after_priming_pass = false;

  // Priming: silence until the ring holds what is needed, then one alignment.
  if (priming_) {
    if (silent_start_ && avail < need) {
      std::fill_n(out, size_t(f) * c, 0.0f);
      record.flags |= StartTraceRecord::kSilence;
      got = f;
      output_done = true;
    } else if (provisional || avail < full_read) {
      after_priming_pass = true;
    } else {
      if (avail > need) {
        drop(avail - need);
        PlayoutCounters::bump(counters_.start_alignments);
      }
      priming_ = false;
      silent_start_ = false;
      servo_.request_level_reset();
      skip_pending_.store(0, std::memory_order_relaxed);
      skip_reads_.store(0, std::memory_order_relaxed);
      record.flags |= StartTraceRecord::kAlign;
      avail = level();
    }
  }

  if (!output_done && !after_priming_pass) {
    // Level watch: a level persistently a quantum below the setpoint opens an episode.
    bool episode = underrun_episode_;
    if (!(hint > f || underrun_episode_)) {
      const uint32_t low = targets_.target_low;
      if (avail >= low) {
        was_above_low_ = true;
        low_reads_ = 0;
      } else if (was_above_low_ && targets_.quantum != 0 && host_frames_ >= kLevelWatchMinIo &&
                 uint64_t(avail) + targets_.quantum <= low && host_frames_ > cached_packet_frames_) {
        if (++low_reads_ >= kLowReadsForEpisode) {
          underrun_episode_ = true;
          low_reads_ = 0;
          short_reads_ = 0;
          episode = true;
        }
      } else {
        low_reads_ = 0;
      }
    }
    if (episode) {
      // Underrun episode: wait for the refill, then rebase.
      if (avail < targets_.target_low) {
        record.flags |= StartTraceRecord::kWait;
        ++short_reads_;
        got = 0;
        output_done = true;
      } else {
        if (avail > targets_.target_low) drop(avail - targets_.target_low);
        if (growth_deferred_) resolve_deferred_growth();
        PlayoutCounters::bump(counters_.underrun_rebases);
        push_event(kEventRebase, short_reads_);
        short_reads_ = 0;
        skip_credit_ = 0;
        skip_credit_reads_ = 0;
        skip_pending_.store(0, std::memory_order_relaxed);
        skip_reads_.store(0, std::memory_order_relaxed);
        low_reads_ = 0;
        servo_.request_level_reset();
        was_above_low_ = true;
        underrun_episode_ = false;
        growth_deferred_ = false;
        record.flags |= StartTraceRecord::kRebase;
        fade_in = true;
        avail = level();
      }
    } else {
      // Frames the host skipped, less what a recent flush already cut.
      uint32_t pending = skip_pending_.load(std::memory_order_relaxed);
      if (pending != 0) {
        bool settled = false;
        if (skip_credit_reads_ != 0 && skip_credit_ != 0) {
          const uint32_t excess = avail > targets_.target_low ? avail - targets_.target_low : 0;
          if (pending > excess) {
            const uint32_t k = std::min(skip_credit_, pending - excess);
            skip_credit_ -= k;
            pending -= k;
            if (pending == 0) {
              skip_reads_.store(0, std::memory_order_relaxed);
              settled = true;
            }
          }
        }
        if (!settled) {
          uint32_t floor = targets_.target_low;
          if (skip_reads_.load(std::memory_order_relaxed) >= kSkipCountdown &&
              (cached_packet_frames_ == 0 || f <= cached_packet_frames_))
            floor = f;
          if (avail > floor) {
            const uint32_t dropped = drop(std::min(avail - floor, pending));
            pending -= dropped;
            if (pending == 0) skip_reads_.store(0, std::memory_order_relaxed);
            PlayoutCounters::bump(counters_.host_skipped_frames_playout, dropped);
            record.flags |= StartTraceRecord::kSkip;
            avail = level();
          }
        }
        skip_pending_.store(pending, std::memory_order_relaxed);
      }
    }
  }

  if (!output_done) {
    // Ring-level servo.
    servo_.update(double(uint64_t(avail) + extra), f, targets_.target_low, tuning_.sample_rate(),
                  tuning_.ring_integral_ppb_per_frame_sec(), tuning_.ring_max_integral_ppb());

    // Trims: a flush far above the setpoint, else one frame by crossfade.
    bool crossfaded = false;
    if (hint <= f) {
      bool flushed = false;
      if (avail > targets_.target_flush) {
        above_count_ = 0;
        if (avail > targets_.target_low) {
          const uint32_t dropped = drop(avail - targets_.target_low);
          skip_credit_ = dropped;
          skip_credit_reads_ = kSkipCountdown;
          skip_pending_.store(0, std::memory_order_relaxed);
          skip_reads_.store(0, std::memory_order_relaxed);
          PlayoutCounters::bump(counters_.drift_trims);
          PlayoutCounters::bump(counters_.drift_flushes);
          push_event(kEventTrim, 1);
          record.flags |= StartTraceRecord::kFlush;
          servo_.request_level_reset();
          was_above_low_ = false;
          low_reads_ = 0;
          fade_in = true;
          flushed = true;
        }
      } else if (avail > 2ull * targets_.target_trim) {
        above_count_ = 0;
        trim_wanted = true;
      } else if (avail > targets_.target_trim) {
        if (++above_count_ >= trim_persist_) {
          above_count_ = 0;
          trim_wanted = true;
        }
      } else {
        above_count_ = 0;
      }
      if (!flushed) {
        if (skip_credit_reads_ != 0 && --skip_credit_reads_ == 0) skip_credit_ = 0;
        const ContinuityWindow window{work_.get(), f + 1, f, uint16_t(std::min<uint64_t>(c, 65535))};
        if (trim_wanted && f >= kMinCrossfadeFrames && uint64_t(avail) >= uint64_t(f) + 1 &&
            (uint64_t(f) + 1) * c <= kWorkSamples && out_repair_.can_crossfade(window) &&
            ring_.read_frames(work_.get(), uint64_t(f) + 1) == f + 1) {
          out_repair_.apply_crossfade(window);
          std::memcpy(out, work_.get(), size_t(f) * c * sizeof(float));
          PlayoutCounters::bump(counters_.drift_trims);
          PlayoutCounters::bump(counters_.drift_crossfades);
          push_event(kEventTrim, 0);
          record.flags |= StartTraceRecord::kCrossfade;
          got = f;
          crossfaded = true;
        }
      }
    }

    // Read out.
    if (!crossfaded) got = ring_.read_frames(out, f);

    // Full and short reads; a short read once streaming opens an episode.
    if (got == f) {
      started_ = true;
      short_reads_ = 0;
      const uint32_t sr = skip_reads_.load(std::memory_order_relaxed);
      if (sr != 0) {
        skip_reads_.store(sr - 1, std::memory_order_relaxed);
        if (sr == 1) skip_pending_.store(0, std::memory_order_relaxed);
      }
    } else {
      skip_pending_.store(0, std::memory_order_relaxed);
      skip_reads_.store(0, std::memory_order_relaxed);
      if (short_reads_ == 0) push_event(kEventInputUnderrun, f - got);
      record.flags |= StartTraceRecord::kShort;
      ++short_reads_;
      if (started_ && !underrun_episode_) {
        if (defer_growth_until_episode_end()) {
          growth_deferred_ = true;
        } else {
          grow_margin();
        }
        underrun_episode_ = true;
      }
    }

    // Output repair: fade in after a jump, else keep the history.
    if (got != 0) {
      const ContinuityWindow window{out, uint32_t(got), uint32_t(got), uint16_t(std::min<uint64_t>(c, 65535))};
      if (fade_in) {
        out_repair_.apply_recovery(window);
      } else if (!trim_wanted) {
        out_repair_.repair(window, false, ContinuityAction::None);
      }
    }
  }

  if (tracing) trace_.commit(record);
  return got;
}

}  // namespace kel::driver
