/*
 * Stands in for a transport with no network behind it: a test presets answers in public members,
 * the device calls the interface, and the test then reads the log, counters and last values.
 * Control calls pass through record, which appends a line under the mutex; calls such as
 * read_frames and note_input_gap store into atomics instead. Within this class only start and stop
 * change the running state. Several diagnostics return fixed values whatever was called before.
 */
#pragma once
// A stagebox transport that records what a device asks of it. Control calls are logged as text in
// call order; the IO-thread calls only touch atomics and fixed buffers, so a device's IO path can
// run under an AllocationCounter.
#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "driver/stagebox/i_stagebox_transport.h"
#include "driver/stagebox/i_stagebox_transport_diagnostics.h"

namespace kel::test {

class FakeStageboxTransport : public kel::driver::IStageboxTransport,
                              public kel::driver::IStageboxTransportDiagnostics {
 public:
  static constexpr size_t kKeptSamples = 4096;

  // ---- What the test sets ----
  std::atomic<bool> start_succeeds{true};
  std::atomic<int64_t> frames_to_deliver{-1};  // read_frames delivers this many frames; -1: all asked
  std::atomic<float> input_value{0.5f};         // every delivered sample
  std::atomic<uint8_t> return_state_value{0};
  // Separate from geometry_value: changing the geometry leaves this number as it was, so a test
  // that wants a new generation seen must store it too.
  std::atomic<uint64_t> generation{0};
  std::atomic<double> correction_ppb{0.0};
  std::atomic<bool> correction_valid{false};
  std::atomic<bool> latency_mode_changed{false};
  std::atomic<uint32_t> transmit_target{0};  // what transmit_target_frames answers
  kel::driver::StageboxGeometry geometry_value{};  // set before use
  // A plain vector that the dump calls walk without a lock, so fill it before a dump can run on
  // another thread.
  std::vector<std::string> dump_lines;             // handed to the line function of each dump

  void set_error(const char* text) {
    std::lock_guard<std::mutex> l(mutex_);
    std::snprintf(error_, sizeof error_, "%s", text);
  }

  // ---- What the test reads ----
  std::vector<std::string> calls() const {
    std::lock_guard<std::mutex> l(mutex_);
    return calls_;
  }
  // Compares whole lines, arguments included: "start 48000 64" matches such a call, "start" alone
  // matches none.
  size_t count(const std::string& call) const {
    std::lock_guard<std::mutex> l(mutex_);
    return size_t(std::count(calls_.begin(), calls_.end(), call));
  }
  // Empties only the text log; the counters, last values and running stay.
  void clear_calls() {
    std::lock_guard<std::mutex> l(mutex_);
    calls_.clear();
  }
  std::atomic<bool> running{false};
  std::atomic<uint32_t> last_packet_frames{0};
  std::atomic<uint32_t> packet_frames_calls{0};
  std::atomic<uint32_t> last_host_buffer_frames{0};
  std::atomic<uint32_t> host_buffer_frames_calls{0};
  std::atomic<uint32_t> last_input_gap{0};
  std::atomic<uint32_t> input_gap_calls{0};
  std::atomic<uint32_t> last_output_gap{0};
  std::atomic<uint32_t> last_output_gap_channels{0};
  std::atomic<uint32_t> output_gap_calls{0};
  std::atomic<uint32_t> last_cycle_frames{0};
  std::atomic<uint32_t> cycle_frames_calls{0};
  std::atomic<uint64_t> read_calls{0};
  std::atomic<uint64_t> write_calls{0};
  std::atomic<uint32_t> last_write_frames{0};
  std::atomic<uint32_t> last_write_channels{0};
  // Shared by clock_correction_ppb and clock_correction_valid, so reading both once adds 2.
  // Mutable because those queries are const.
  mutable std::atomic<uint64_t> correction_queries{0};
  std::atomic<kel::driver::StageboxOutputGain*> gain{nullptr};
  // Not atomic, so read it only while no write_frames call is running. A shorter write replaces
  // only its own samples and leaves older ones behind it.
  float written[kKeptSamples] = {};  // the first samples of the last write_frames call

  // ---- IStageboxTransport and its instruments ----
  bool request_sample_rate(uint32_t rate) override {
    record("request_sample_rate " + std::to_string(rate));
    return true;
  }
  bool start(uint32_t rate, uint32_t buffer_frames) override {
    // Logged before the outcome is chosen, so a refused start shows in calls() as well, and
    // running keeps its earlier value.
    record("start " + std::to_string(rate) + " " + std::to_string(buffer_frames));
    if (!start_succeeds.load()) return false;
    running.store(true);
    return true;
  }
  void stop() override {
    record("stop");
    running.store(false);
  }
  bool is_running() const override { return running.load(); }
  void set_sample_rate(uint32_t rate) override { record("set_sample_rate " + std::to_string(rate)); }
  size_t read_frames(float* dst, size_t frames, uint32_t channels) override {
    read_calls.fetch_add(1);
    const int64_t deliver = frames_to_deliver.load();
    // A negative setting grants the whole request; otherwise the smaller number wins. With 64 set,
    // 128 frames asked and 2 channels, 128 samples are filled, 64 is returned and the rest of dst
    // stays untouched.
    const size_t n = deliver < 0 ? frames : std::min(frames, size_t(deliver));
    const float v = input_value.load();
    for (size_t i = 0; i < n * channels; ++i) dst[i] = v;
    return n;
  }
  size_t write_frames(float* src, size_t frames, uint32_t channels) override {
    write_calls.fetch_add(1);
    last_write_frames.store(uint32_t(frames));
    last_write_channels.store(channels);
    // Caps the copy at the buffer: 512 frames of 16 channels are 8192 samples, of which the first
    // 4096 are kept. The return value still reports all 512 frames as taken.
    const size_t n = std::min(frames * channels, kKeptSamples);
    std::memcpy(written, src, n * sizeof(float));
    return frames;
  }
  void set_output_gain(kel::driver::StageboxOutputGain* g) override {
    // Keeps the bare pointer without owning it; whoever follows gain must make sure the object
    // still lives.
    gain.store(g);
    record("set_output_gain");
  }
  void set_packet_frames(uint32_t frames) override {
    last_packet_frames.store(frames);
    packet_frames_calls.fetch_add(1);
  }
  void arm_start_trace() override { record("arm_start_trace"); }
  void set_claim(bool on) override { record(on ? "set_claim 1" : "set_claim 0"); }
  bool send_written_output(uint64_t) override {
    record("send_written_output");
    return true;
  }
  void note_input_gap(uint32_t frames) override {
    last_input_gap.store(frames);
    input_gap_calls.fetch_add(1);
  }
  void fill_output_gap(uint32_t frames, uint32_t channels) override {
    last_output_gap.store(frames);
    last_output_gap_channels.store(channels);
    output_gap_calls.fetch_add(1);
  }
  void note_io_cycle_frames(uint32_t frames) override {
    last_cycle_frames.store(frames);
    cycle_frames_calls.fetch_add(1);
  }
  std::string last_error() const override { return error_; }
  double rate_estimate_ppb() const override { return 0.0; }
  bool rate_estimate_usable() const override { return false; }
  double clock_correction_ppb() const override {
    correction_queries.fetch_add(1);
    return correction_ppb.load();
  }
  bool clock_correction_valid() const override {
    correction_queries.fetch_add(1);
    return correction_valid.load();
  }
  kel::driver::StageboxGeometry geometry() const override { return geometry_value; }
  uint64_t geometry_generation() const override { return generation.load(); }
  // Only logged: geometry() goes on answering geometry_value.
  void apply_geometry(const kel::driver::StageboxGeometry&) override { record("apply_geometry"); }
  kel::driver::ReturnState return_state() const override {
    // The byte is cast unchecked, so store only numbers that ReturnState defines.
    return kel::driver::ReturnState(return_state_value.load());
  }
  bool take_latency_mode_changed() override {
    record("take_latency_mode_changed");
    // Reads and clears in one step, so one true set by the test is reported once.
    return latency_mode_changed.exchange(false);
  }
  uint16_t latency_mode() const override { return 0; }
  void set_host_buffer_frames(uint32_t frames) override {
    last_host_buffer_frames.store(frames);
    host_buffer_frames_calls.fetch_add(1);
  }
  kel::driver::PlayoutStats playout_stats() const override { return {}; }
  uint32_t packet_frames() const override { return last_packet_frames.load(); }
  uint32_t transmit_target_frames() const override { return transmit_target.load(); }
  kel::driver::PlayoutMargin playout_margin(uint32_t) const override { return {}; }
  double rate_estimate_raw_ppb() const override { return 0.0; }
  uint64_t rate_points() const override { return 0; }
  bool domain_rate_usable() const override { return false; }
  double domain_rate_ppb() const override { return 0.0; }
  uint64_t take_max_rx_gap_ns() override { return 0; }
  uint64_t take_max_tx_interval_ns() override { return 0; }
  // These histogram calls report success without touching their arguments, so a caller sees
  // whatever its histogram and output variables held before.
  bool take_rx_gap_histogram(kel::driver::LatencyHistogram&) override { return true; }
  bool take_tx_packet_histogram(kel::driver::LatencyHistogram&, uint64_t*, uint64_t*) override { return true; }
  bool take_tx_send_histogram(kel::driver::LatencyHistogram&, uint64_t*) override { return true; }
  uint64_t take_max_tx_packet_ns() override { return 0; }
  double echo_rtt_us() const override { return -1.0; }
  void dump_events(size_t device_index, kel::driver::DumpSink sink) override {
    record("dump_events " + std::to_string(device_index));
    // The prefixed string is a temporary that dies once the sink returns, so a sink that keeps the
    // text must copy it.
    for (const auto& l : dump_lines) sink(("events: " + l).c_str());
  }
  void dump_start_trace(size_t device_index, kel::driver::DumpSink sink) override {
    record("dump_start_trace " + std::to_string(device_index));
    for (const auto& l : dump_lines) sink(("trace: " + l).c_str());
  }

 protected:
  void record(const std::string& call) {
    // Takes the mutex itself, so a method here that already holds it must not call record.
    std::lock_guard<std::mutex> l(mutex_);
    calls_.push_back(call);
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> calls_;
  char error_[512] = {};
};

}  // namespace kel::test
