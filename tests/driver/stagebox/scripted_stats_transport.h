#pragma once
// A fake stagebox transport whose statistics the test scripts: playout statistics and margin,
// latency mode, rate estimates, the pause maxima and the three histograms it hands out once.
#include <atomic>
#include <mutex>

#include "tests/support/fake_linked_stagebox_transport.h"

namespace kel::test {

class ScriptedStatsTransport : public FakeLinkedStageboxTransport {
 public:
  // ---- What the test sets (under no lock: set before the device reads) ----
  kel::driver::PlayoutStats stats{};
  kel::driver::PlayoutMargin margin{64, 96};
  uint16_t mode = 0;
  double raw_ppb = 0.0;
  bool raw_usable = false;
  uint64_t points = 0;
  bool domain_usable = false;
  double domain_ppb = 0.0;
  double echo_us = -1.0;
  std::atomic<uint64_t> max_rx_gap_ns{0};
  std::atomic<uint64_t> max_tx_interval_ns{0};
  std::atomic<uint64_t> max_tx_packet_ns{0};
  kel::driver::LatencyHistogram rx_gap{};
  kel::driver::LatencyHistogram tx_packet{};
  kel::driver::LatencyHistogram tx_send{};
  uint64_t rx_batches = 0;
  uint64_t rx_datagrams = 0;
  uint64_t failed_sends = 0;
  mutable std::atomic<uint32_t> margin_asked_for{0};

  kel::driver::PlayoutStats playout_stats() const override { return stats; }
  kel::driver::PlayoutMargin playout_margin(uint32_t host_frames) const override {
    margin_asked_for.store(host_frames);
    return margin;
  }
  uint16_t latency_mode() const override { return mode; }
  // Unlike the recording fake, takes the flag without recording (and without allocating).
  bool take_latency_mode_changed() override { return latency_mode_changed.exchange(false); }
  double rate_estimate_raw_ppb() const override { return raw_ppb; }
  bool rate_estimate_usable() const override { return raw_usable; }
  uint64_t rate_points() const override { return points; }
  bool domain_rate_usable() const override { return domain_usable; }
  double domain_rate_ppb() const override { return domain_ppb; }
  double echo_rtt_us() const override { return echo_us; }
  uint64_t take_max_rx_gap_ns() override { return max_rx_gap_ns.exchange(0); }
  uint64_t take_max_tx_interval_ns() override { return max_tx_interval_ns.exchange(0); }
  uint64_t take_max_tx_packet_ns() override { return max_tx_packet_ns.exchange(0); }
  bool take_rx_gap_histogram(kel::driver::LatencyHistogram& out) override {
    out = rx_gap;
    rx_gap = {};
    return true;
  }
  bool take_tx_packet_histogram(kel::driver::LatencyHistogram& out, uint64_t* batches, uint64_t* datagrams) override {
    out = tx_packet;
    tx_packet = {};
    *batches = rx_batches;
    *datagrams = rx_datagrams;
    rx_batches = rx_datagrams = 0;
    return true;
  }
  bool take_tx_send_histogram(kel::driver::LatencyHistogram& out, uint64_t* failed) override {
    out = tx_send;
    tx_send = {};
    *failed = failed_sends;
    failed_sends = 0;
    return true;
  }
};

}  // namespace kel::test
