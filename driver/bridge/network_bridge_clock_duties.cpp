// Server locality, the PTP engine's start and the periodic clock line of the bridge.
#include <mutex>

#include "driver/bridge/bridge_clock_line.h"
#include "driver/bridge/jitter_buffer.h"
#include "driver/bridge/network_bridge.h"
#include "driver/core/driver_log.h"

namespace kel::driver {

// The two results are stored once and read later by other parts of the bridge: the local flag
// turns off drift resampling in pull_audio and push_audio and the jitter buffer in rx_deliver.
// They describe the address loaded here, so this has to run again whenever the server changes. A
// supplied interface table replaces the default lookup.
void NetworkBridge::classify_server_locality() {
  const std::string text = config().server_ip;
  const uint32_t address = load_server().address;
  const ServerLocality locality = collab_.interface_table
                                      ? kel::driver::classify_server_locality(text, address, collab_.interface_table)
                                      : kel::driver::classify_server_locality(text, address);
  server_is_local_.store(locality.is_local, std::memory_order_relaxed);
  server_address_known_.store(locality.address_known, std::memory_order_relaxed);
}

void NetworkBridge::ensure_ptp_started() {
  // The starter gets the stored locality, so classify_server_locality has to run first. The
  // callback captures this, so the bridge must outlive any call the starter makes to it.
  ptp_starter_->ensure_started(ServerLocality{server_is_local(), server_address_known()},
                               [this] { write_clock_line(); });
}

void NetworkBridge::write_clock_line() {
  // This snapshot is taken before the ring, verifier and lock-protected values below are read, so
  // the fields of one line can lie slightly apart in time.
  const BridgeCounters k = counters();
  BridgeClockLine v;
  v.server_address = load_server().address;
  v.loopback = server_is_local();
  v.ptp_active = active_ptp() != nullptr;
  // Exchanging with zero makes each maximum cover just the time since the previous line. A second
  // caller would split that time and hide peaks from the first.
  v.max_rx_gap_us = max_rx_gap_us_.exchange(0, std::memory_order_relaxed);
  v.max_kernel_gap_us = max_kernel_gap_us_.exchange(0, std::memory_order_relaxed);
  v.rx_peak = rx_peak_.exchange(0.0f, std::memory_order_relaxed);
  v.pull_peak = pull_peak_.exchange(0.0f, std::memory_order_relaxed);

  const RateEstimate rate = rate_estimate();
  v.rate_points = rate.points;
  v.rate_raw_ppb = rate.raw_ppb;
  v.rate_spread = rate.spread;
  v.rate_jitter_ns = rate.jitter_ns;
  v.domain_rate_usable = rate.usable;

  v.production_ppm = k.production_ppm;
  // Reads the running window that measure_production publishes after each push, so the line can
  // show a rate before the 30-second window closes.
  v.production_window_ppm = production_window_ppm(production_window_frames_.load(std::memory_order_relaxed),
                                                  production_window_start_ns_.load(std::memory_order_relaxed),
                                                  now_ns(), sample_rate_.load(std::memory_order_relaxed));
  v.production_warning = k.production_suspect;
  v.timeline_steps = collab_.timeline_steps ? collab_.timeline_steps() : 0;

  v.rx_fill = rx_ring_.fill();
  v.rx_underruns = k.rx_underruns;
  v.tx_underruns = k.tx_underruns;
  v.overruns = k.overruns;
  v.trims = k.trims;
  v.pulls = k.pulls;
  v.trimmed_samples = k.trimmed_samples;
  v.blocks_seen = k.blocks_seen;
  v.missed_blocks = k.missed_blocks;
  v.partial_blocks = k.partial_blocks;
  v.resyncs = k.resyncs;
  v.rx_written_samples = k.rx_written_samples;
  v.host_frames_read = k.rx_read_samples;
  {
    // The lock covers the null check and both reads, so the owner cannot be replaced between them
    // by code that takes the same mutex. It is released before the jitter lock is taken, so the
    // two are not nested here.
    std::lock_guard<std::mutex> lock(resampler_mutex_);
    if (resampler_owner_) {
      v.resampler_bypass = resampler_owner_->rx.bypass_calls();
      v.resampler_interp = resampler_owner_->rx.interpolated_calls();
    }
  }
  {
    // Keep this section short: the receive thread only tries this mutex. While it is held here,
    // rx_deliver writes blocks straight to the ring and rx_idle_step leaves its reset pending.
    std::lock_guard<std::mutex> lock(jitter_mutex_);
    if (jitter_) {
      v.jb_in = jitter_->blocks_in();
      v.jb_out = jitter_->blocks_out();
      v.jb_silence = jitter_->silence_blocks();
    }
  }
  v.primes = k.primes;
  v.rx_ring_writes = k.rx_ring_writes;
  v.rx_target_ms = rx_target_ms();
  v.rx_trim_ms = rx_trim_ms();
  v.depth_changes = k.depth_changes;

  v.ber_active = verifier_.enabled();
  v.ber_locked = verifier_.locked();
  v.ber_channel = verifier_.channel();
  v.ber_captured = verifier_.captured();
  v.ber_compared = verifier_.compared();
  v.ber_mismatched = verifier_.errors();
  v.ber_relocks = verifier_.relocks();
  v.ber_slip_last = verifier_.last_slip();
  v.ber_slip_total = verifier_.total_slip();
  v.ber_drops = verifier_.dropped();
  v.identical_blocks = k.identical_blocks;
  log_bridge_clock_line(log(), v);
}

}  // namespace kel::driver
