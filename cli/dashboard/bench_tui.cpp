/*
 * Holds the dashboard's shared state and turns changes in it into redraws and log alerts. Pollers
 * and setters write under data_mutex, while the views work on copies taken under it. A sampler
 * thread adds the DSP load to a history about once a second. Alerts are decided under the lock by
 * comparing with the remembered state, then logged after it is released, so redraw, log and driver
 * calls run without data_mutex held.
 */
#include "cli/dashboard/bench_tui.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <utility>

namespace kel::bench {

using namespace kel::term;

BenchTui::BenchTui(tui::TuiOptions options) : tui::TuiBase(std::move(options)) {
  setTitle("kel-bench");
  addTab('1', "Meters", [this] {
    SystemMetrics m;
    std::vector<ChannelMeter> v;
    {
      // One lock covers both copies, so the metrics and meters drawn together belong to the same
      // moment; drawing happens after it is released.
      std::lock_guard<std::mutex> lock(data_mutex);
      m = metrics;
      v = meters;
    }
    return render_meters(std::move(m), std::move(v));
  });
  addTab('2', "Network", [this] { return render_network(metrics_snapshot()); });
  addTab('3', "Alerts", [this] { return render_alerts(); });
  addTab('4', "Logs", [this] { return render_logs(); });
}

// The sampler uses this object's members, so it must be joined before they are destroyed;
// destroying a std::thread that is still joinable would also end the program.
BenchTui::~BenchTui() {
  stopScreen();
  sampler_wake.notify_all();
  if (sampler_thread.joinable()) sampler_thread.join();
}

void BenchTui::start(unsigned channels) {
  {
    std::lock_guard<std::mutex> lock(data_mutex);
    meters.resize(channels);
  }
  char title_text[64];
  std::snprintf(title_text, sizeof title_text, "kel-bench  %uch", channels);
  setTitle(title_text);
  startScreen();
  // A repeated start resizes the meters and renews the title but does not launch a second sampler.
  if (!sampler_thread.joinable()) sampler_thread = std::thread([this] { sampler_loop(); });
}

void BenchTui::set_command(CommandCallback callback) {
  // The old callback is destroyed after the lock is released, so whatever its destructor runs
  // cannot block on data_mutex.
  CommandCallback old;
  {
    std::lock_guard<std::mutex> lock(data_mutex);
    old = std::exchange(command, std::move(callback));
  }
}

void BenchTui::update_metrics(SystemMetrics& snapshot) {
  bool xrun_rise = false;
  int latency_rise = 0;
  float warn = 0;
  float crit = 0;
  bool changed = false;
  {
    std::lock_guard<std::mutex> lock(data_mutex);
    changed = !(snapshot == metrics);
    if (changed) metrics = snapshot;
    warn = thresholds.latency_warn_ms;
    crit = thresholds.latency_crit_ms;
    if (snapshot.driver_answered) {
      // Totals of 40, 42, 0 and 1 from answered polls raise alerts at 42 and 1: the first sets the
      // baseline, and the drop to 0 lowers it.
      xrun_rise = xrun_baseline_known && snapshot.xrun_total > xrun_baseline;
      xrun_baseline = snapshot.xrun_total;  // a lower total is a restarted driver: the new baseline
      xrun_baseline_known = true;
    }
    const float p95 = snapshot.latency_p95_ms;
    // With thresholds of 5 and 10 ms, a p95 of 4 is level 0, 7 is level 1 and 10 is level 2. A
    // threshold of 0 or less turns its band off.
    const int level = (crit > 0 && p95 >= crit) ? 2 : (warn > 0 && p95 >= warn) ? 1 : 0;
    // Only a climb is reported: 7, 12, 12, 7, 12 ms log warn, crit, nothing, nothing, crit. The
    // level is stored either way, so a later climb counts again.
    if (level > latency_level) latency_rise = level;
    latency_level = level;
  }
  if (changed) requestRedraw();
  char line[128];
  if (xrun_rise) {
    std::snprintf(line, sizeof line, "[ALERT] xrun detected (total: %u)", snapshot.xrun_total);
    appendLog(line);
  }
  const float p95 = snapshot.latency_p95_ms;
  if (latency_rise == 2) {
    std::snprintf(line, sizeof line, "[ALERT] latency p95=%.1fms > crit threshold %.1fms", p95, crit);
    appendLog(line);
  } else if (latency_rise == 1) {
    std::snprintf(line, sizeof line, "[ALERT] latency p95=%.1fms > warn threshold %.1fms", p95, warn);
    appendLog(line);
  }
}

// The callback is copied and then run unlocked, so a slow driver does not hold up data_mutex users
// and the callback may itself use this dashboard's locked methods. The calling thread waits for
// the reply.
void BenchTui::send_command(const std::string& command_text) {
  CommandCallback callback;
  {
    std::lock_guard<std::mutex> lock(data_mutex);
    callback = command;
  }
  if (!callback) return;
  const std::string reply = callback(command_text);
  if (!reply.empty()) appendLog(reply);
}

void BenchTui::sample_dsp_load() {
  float sample = 0;
  float warn = 0;
  bool crossed = false;
  bool redraw = false;
  {
    std::lock_guard<std::mutex> lock(data_mutex);
    sample = metrics.dsp_load_percent;
    // A full history of the same sample looks the same after one more; an unfed load is not shown.
    const bool same = dsp_history.size() >= kDspHistorySamples &&
                      std::all_of(dsp_history.begin(), dsp_history.end(), [sample](float s) { return s == sample; });
    redraw = dsp_fed && !same;
    // The sample is stored even when no redraw is due; dropping from the front then keeps the
    // newest 30, about 30 seconds at the sampler's pace.
    dsp_history.push_back(sample);
    while (dsp_history.size() > kDspHistorySamples) dsp_history.pop_front();
    warn = thresholds.cpu_warn_percent;
    const bool over = warn > 0 && sample >= warn;
    // With a threshold of 70, loads of 65, 72, 75, 68 and 71 alert at 72 and 71 only, because the
    // load must fall below the threshold before it can cross again.
    crossed = over && !dsp_over_warn;
    dsp_over_warn = over;
  }
  if (redraw) requestRedraw();
  if (crossed) {
    char line[128];
    std::snprintf(line, sizeof line, "[ALERT] DSP load=%.1f%% > warn threshold %.1f%%", sample, warn);
    appendLog(line);
  }
}

// The wait comes first, so the first sample is taken about a second after the start. The condition
// variable lets a stop end that second early, and the check after it skips a last sample.
void BenchTui::sampler_loop() {
  while (running.load()) {
    {
      std::unique_lock<std::mutex> lock(sampler_wake_mutex);
      sampler_wake.wait_for(lock, std::chrono::seconds(1), [this] { return !running.load(); });
    }
    if (!running.load()) break;
    sample_dsp_load();
  }
}

bool BenchTui::onEvent(tui::Event event) {
  if (event == Event::Character('t') || event == Event::Character('T')) {
    send_command("test_tone");
    return true;
  }
  if (event == Event::Character('r') || event == Event::Character('R')) {
    send_command("routing");
    return true;
  }
  return false;
}

tui::Element BenchTui::footer() const {
  bool online = false;
  {
    std::lock_guard<std::mutex> lock(data_mutex);
    online = metrics.online;
  }
  // The | operator binds tighter than ?:, so each label carries its own colour.
  return hbox({text(" 1-4: tab  Tab: cycle  j/k: scroll  t: test_tone  r: routing  q: quit") | color(Color::GrayDark),
               filler(),
               online ? text(" ● ONLINE ") | color(Color::Green) : text(" ○ OFFLINE ") | color(Color::Red)});
}

// The returned copy is made before the lock guard is destroyed, so the caller gets a consistent
// snapshot and needs no lock to read it.
BenchTui::SystemMetrics BenchTui::metrics_snapshot() const {
  std::lock_guard<std::mutex> lock(data_mutex);
  return metrics;
}

std::vector<BenchTui::ChannelMeter> BenchTui::meters_snapshot() const {
  std::lock_guard<std::mutex> lock(data_mutex);
  return meters;
}

std::deque<float> BenchTui::dsp_history_snapshot() const {
  std::lock_guard<std::mutex> lock(data_mutex);
  return dsp_history;
}

void BenchTui::set_latency_histogram(const std::array<uint64_t, 10>& counts, uint64_t samples) {
  {
    std::lock_guard<std::mutex> lock(data_mutex);
    // latency_fed is part of the test so that a first feed of all zeros, equal to the initial
    // values, still marks the histogram as fed and redraws.
    if (latency_fed && latency_histogram == counts && latency_samples == samples) return;
    latency_histogram = counts;
    latency_samples = samples;
    latency_fed = true;
  }
  requestRedraw();
}

void BenchTui::set_dsp_load(float percent) {
  {
    std::lock_guard<std::mutex> lock(data_mutex);
    // As with the histogram, a first load of 0 is not skipped: it sets dsp_fed, which
    // sample_dsp_load needs before it asks for redraws.
    if (dsp_fed && metrics.dsp_load_percent == percent) return;
    metrics.dsp_load_percent = percent;
    dsp_fed = true;
  }
  requestRedraw();
}

}  // namespace kel::bench
