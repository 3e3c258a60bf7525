#pragma once
// The live bench dashboard: system metrics from the driver's status, discovery peers, one meter
// per channel, alert rules, a 30-second DSP-load history, and four tabs (Meters, Network, Alerts,
// Logs) over the tabbed terminal base.
#include <array>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "cli/dashboard/tui_base.h"

namespace kel::bench {

class BenchTui : public tui::TuiBase {
 public:
  struct PeerNode {
    std::string id;
    std::string type;  // "Server", "Driver" or "Bench"
    std::string ip;
    uint16_t port = 5100;
    bool operator==(const PeerNode&) const = default;
  };

  struct SystemMetrics {
    float dsp_load_percent = 0;
    float peak_percent = 0;
    uint32_t xrun_total = 0;
    float latency_p95_ms = 0;
    uint64_t tx_packets = 0;
    uint64_t rx_packets = 0;
    float loss_percent = 0;
    bool online = false;
    bool driver_answered = false;      // tx_packets, rx_packets and xrun_total came from the driver
    bool link_figures_known = false;   // loss_percent and peak_percent came from a source
    std::vector<PeerNode> peers;
    bool operator==(const SystemMetrics&) const = default;
  };

  struct ChannelMeter {
    float level_db = -100.0f;
    float peak_db = -100.0f;
    bool clipping = false;
  };

  struct AlertThresholds {
    float latency_warn_ms = 5.0f;
    float latency_crit_ms = 10.0f;
    float cpu_warn_percent = 70.0f;
    uint32_t xrun_threshold = 1;
  };

  using CommandCallback = std::function<std::string(const std::string&)>;

  static constexpr size_t kDspHistorySamples = 30;

  // Title "kel-bench" and the four tabs; no thread runs yet.
  explicit BenchTui(tui::TuiOptions options = {});
  // Stops the screen and the sampler and joins them.
  ~BenchTui() override;

  // Sizes the meters to channels, puts the count in the title, starts the screen and the sampler.
  void start(unsigned channels);
  // Replaces the driver command callback (under the data mutex).
  void set_command(CommandCallback callback);
  // Stores a snapshot, redraws when it differs from the one before, and logs the alerts its changes
  // raise: xruns when the total of an answered
  // poll rises above the last one seen (the first answered poll only sets the baseline), latency
  // when p95 climbs into the warn or crit band.
  void update_metrics(SystemMetrics& snapshot);
  // Runs the command callback with text and logs a non-empty reply; nothing without a callback.
  void send_command(const std::string& command_text);
  // One sampler step: the current DSP load into the history (a redraw when a fed load's history
  // looks different), and its alert when the load crosses the warn threshold upwards.
  void sample_dsp_load();

  bool onEvent(tui::Event event) override;
  tui::Element footer() const override;

  // The four views; a figure that no source has fed is shown as "—".
  tui::Element render_meters(SystemMetrics metrics_copy, std::vector<ChannelMeter> meters_copy) const;
  tui::Element render_network(const SystemMetrics& metrics_copy) const;
  tui::Element render_alerts() const;
  tui::Element render_logs() const;

  // Copies of the state, taken under the data mutex.
  SystemMetrics metrics_snapshot() const;
  std::vector<ChannelMeter> meters_snapshot() const;
  std::deque<float> dsp_history_snapshot() const;
  // Replaces the latency histogram and its sample count (redraws when they change); no feed of this
  // tool has them yet.
  void set_latency_histogram(const std::array<uint64_t, 10>& counts, uint64_t samples);
  // Writes the DSP load of the stored metrics (redraws when it changes); no feed of this tool has it
  // yet.
  void set_dsp_load(float percent);

 private:
  void sampler_loop();

  mutable std::mutex data_mutex;
  SystemMetrics metrics;
  std::vector<ChannelMeter> meters;
  CommandCallback command;
  AlertThresholds thresholds;
  // Alert state, so that an alert marks a change and not a level that holds.
  bool xrun_baseline_known = false;  // the xrun total of an answered poll has been seen
  uint32_t xrun_baseline = 0;
  int latency_level = 0;             // 0 below warn, 1 warn, 2 crit
  bool dsp_over_warn = false;
  std::array<uint64_t, 10> latency_histogram{};
  uint64_t latency_samples = 0;
  bool latency_fed = false;  // set_latency_histogram has been called
  bool dsp_fed = false;      // set_dsp_load has been called
  std::deque<float> dsp_history;
  std::thread sampler_thread;
  std::mutex sampler_wake_mutex;
  std::condition_variable sampler_wake;
};

// The part of a list that a scrolled view shows: entries [0, end), the newest `newer` ones left
// below; the view anchors its bottom at end.
struct ScrolledWindow {
  size_t end = 0;
  size_t newer = 0;
  // "; <newer> newer below", or empty when nothing is left below.
  std::string newer_note() const;
};

// The window of a list of count entries scrolled offset entries back from its newest (never past
// its oldest).
ScrolledWindow scrolled_window(size_t count, size_t offset);

// One level-bar column of rows rows for a meter (see the Meters view).
tui::Element level_bar(bool clipping, int rows, float level_db, float peak_db);
// A label and value row of the Alerts view.
tui::Element threshold_row(const std::string& label, const std::string& value, kel::term::Color value_color);

}  // namespace kel::bench
