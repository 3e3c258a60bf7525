// The four views of the bench dashboard.
#include <algorithm>
#include <cstdio>

#include "cli/dashboard/bench_tui.h"

namespace kel::bench {

using namespace kel::term;

namespace {

// One label per slot of latency_histogram, in slot order. render_network pairs them by index, so a
// change of bucket bounds must also change this table and the colour limits used there.
constexpr const char* kBucketLabels[10] = {"<1", "1-2", "2-3", "3-5", "5-8", "8-12", "12-20", "20-50", "50-100", ">100"};
constexpr const char* kSparkGlyphs[8] = {"▁", "▂", "▃", "▄", "▅", "▆", "▇", "█"};

// A log line as the Alerts and Logs views show it: the time in green, the rest in rest_color.
Element bench_log_line(const std::string& line, Color rest_color, bool colour_short_lines) {
  // The cut goes by bytes: the first 8 turn green and the rest starts at byte 8. The length is
  // tested first because substr throws when its start lies past the end.
  if (line.size() >= 10) return hbox({text(" " + line.substr(0, 8)) | color(Color::Green), text(line.substr(8)) | color(rest_color)});
  return colour_short_lines ? text(" " + line) | color(rest_color) : text(" " + line);
}

}  // namespace

std::string ScrolledWindow::newer_note() const {
  // The text brings its own "; " so that the views can put it straight into a heading: "(j/k:
  // scroll; 3 newer below)", or "(j/k: scroll)" at the newest line.
  return newer == 0 ? std::string() : "; " + std::to_string(newer) + " newer below";
}

ScrolledWindow scrolled_window(size_t count, size_t offset) {
  ScrolledWindow window;
  // The offset counts back from the newest line and stops at count - 1, so one line stays in view
  // however far the user scrolls: 5 lines with offset 9 give newer 4 and end 1. The test for 0
  // keeps count - 1 from wrapping round.
  window.newer = count == 0 ? 0 : std::min(offset, count - 1);
  window.end = count - window.newer;
  return window;
}

Element level_bar(bool clipping, int rows, float level_db, float peak_db) {
  if (rows <= 0) return vbox({}) | size(WIDTH, EQUAL, 1);
  // The scale runs from -60 dB (0, the bottom) to +10 dB (1, the top), which puts 0 dB at about
  // 0.86. Values beyond either end are clamped below.
  const float level = (level_db + 60.0f) / 70.0f;
  const float peak = (peak_db + 60.0f) / 70.0f;
  const float peak_fraction = peak < 0 ? 0.0f : std::min(1.0f, peak);
  const float empty_fraction = level < 0 ? 1.0f : 1.0f - std::min(1.0f, level);
  // Rows count from the top. With 20 rows a peak of 0 dB gives 0.143 * 20 = 2.86, so row 2. A peak
  // at the bottom would give row 20, one past the bar, hence the limit.
  const int peak_row = std::min(rows - 1, static_cast<int>((1.0f - peak_fraction) * static_cast<float>(rows)));
  // Rounding down makes a partly filled row count as filled: at 20 rows, -27 dB leaves 10.57 rows
  // empty, drawn as 10.
  const int empty_rows = static_cast<int>(empty_fraction * static_cast<float>(rows));
  Elements column;
  for (int i = 0; i < rows; ++i) {
    // Tested first so that clipping overrides the colours by height, but just in the filled part;
    // the empty rows keep their dots and the peak mark.
    if (clipping && i >= empty_rows) {
      column.push_back(text("█") | color(Color::RedLight));
    } else if (peak_fraction > 0.01f && i == peak_row && i < empty_rows) {
      column.push_back(text("-") | color(Color::White));
    } else if (i < empty_rows) {
      column.push_back(text("·") | color(Color::GrayDark));
    } else {
      // h is the height of the row's upper edge. With 20 rows, rows 0 to 2 come out red, 3 to 5
      // yellow and the remaining 14 green.
      const float h = 1.0f - static_cast<float>(i) / static_cast<float>(rows);
      const Color c = h > 0.86f ? Color::Red : h > 0.71f ? Color::Yellow : Color::Green;
      column.push_back(text("█") | color(c));
    }
  }
  return vbox(std::move(column)) | size(WIDTH, EQUAL, 1);
}

Element threshold_row(const std::string& label, const std::string& value, Color value_color) {
  return hbox({text(" "), text(label) | color(Color::GrayLight) | size(WIDTH, EQUAL, 22), text(value) | color(value_color)});
}

Element BenchTui::render_meters(SystemMetrics metrics_copy, std::vector<ChannelMeter> meters_copy) const {
  // Each figure keeps its dash until its flag is set, so an unknown value is not shown as 0. The
  // packet counts and the link figures have separate flags.
  char tx[32] = "—";
  char rx[32] = "—";
  char loss[32] = "—";
  char peak[32] = "—";
  if (metrics_copy.driver_answered) {
    std::snprintf(tx, sizeof tx, "%llu", static_cast<unsigned long long>(metrics_copy.tx_packets));
    std::snprintf(rx, sizeof rx, "%llu", static_cast<unsigned long long>(metrics_copy.rx_packets));
  }
  if (metrics_copy.link_figures_known) {
    std::snprintf(loss, sizeof loss, "%.2f%%", metrics_copy.loss_percent);
    std::snprintf(peak, sizeof peak, "%.1f%%", metrics_copy.peak_percent);
  }
  const std::string status = std::string(" Tx:") + tx + "  Rx:" + rx + "  Loss:" + loss + "  Peak:" + peak +
                             "  Levels:— (no source)";
  // The room is not known until the frame is drawn, so the bars are built then. The function owns
  // the meters because it runs after render_meters has returned.
  Element columns = sized([meters = std::move(meters_copy)](int width, int height) {
    // Each meter takes three columns; what does not fit is counted at the right.
    const size_t fit = size_t(std::max(0, width / 3));
    // When the meters do not fit, the width of three (9 columns) goes to the count. At 80 columns
    // 26 fit; of 32 meters, 23 are drawn in 69 columns and " +9 ch" follows. With room for three
    // or fewer, the count stands alone.
    const size_t shown = meters.size() <= fit ? meters.size() : (fit > 3 ? fit - 3 : 0);
    // One row is kept for the channel number, and the bars stop growing at 20 rows.
    const int bar_rows = std::max(0, std::min(20, height - 1));
    Elements out;
    char number[16];
    for (size_t n = 0; n < shown; ++n) {
      const ChannelMeter& m = meters[n];
      std::snprintf(number, sizeof number, "%02d", static_cast<int>(n + 1));
      out.push_back(vbox({level_bar(m.clipping, bar_rows, m.level_db, m.peak_db),
                          text(number) | hcenter | color(Color::GrayLight)}) |
                    size(WIDTH, EQUAL, 3));
    }
    if (shown < meters.size()) {
      out.push_back(vbox({filler(), text(" +" + std::to_string(meters.size() - shown) + " ch") | color(Color::GrayLight)}));
    }
    return hbox(std::move(out));
  });
  return vbox({text(status) | color(Color::GrayLight), separator(), columns});
}

Element BenchTui::render_network(const SystemMetrics& metrics_copy) const {
  std::array<uint64_t, 10> histogram{};
  uint64_t samples = 0;
  std::deque<float> history;
  float cpu_warn = 0;
  {
    // The rows are formatted from these copies, so data_mutex is not held while they are built.
    std::lock_guard<std::mutex> lock(data_mutex);
    histogram = latency_histogram;
    samples = latency_samples;
    history = dsp_history;
    cpu_warn = thresholds.cpu_warn_percent;
  }
  // At least 1, because the bar lengths are divided by it and an empty histogram has 0 as its
  // maximum.
  const uint64_t largest = std::max<uint64_t>(1, *std::max_element(histogram.begin(), histogram.end()));
  Elements buckets;
  for (size_t b = 0; b < 10; ++b) {
    // The fullest bucket gets 20 marks and the others their share, rounded down. With a largest
    // count of 50, a count of 5 gets 2 marks and a count of 2 gets none, though its number is
    // still printed.
    const uint64_t n = samples == 0 ? 0 : std::min<uint64_t>(20, histogram[b] * 20 / largest);
    char line[128];
    std::snprintf(line, sizeof line, " %-7s |%s%s| %llu", kBucketLabels[b], std::string(n, '#').c_str(),
                  std::string(20 - n, ' ').c_str(), static_cast<unsigned long long>(histogram[b]));
    const Color c = b <= 3 ? Color::Green : b <= 6 ? Color::Yellow : Color::Red;
    buckets.push_back(text(line) | color(c));
  }
  bool histogram_fed = false;
  bool load_fed = false;
  {
    std::lock_guard<std::mutex> lock(data_mutex);
    histogram_fed = latency_fed;
    load_fed = dsp_fed;
  }
  char title_text[64];
  // A missing source and a short series are told apart. Below 10 samples the title counts up while
  // the bars are already drawn; without a source the bars are left out.
  if (!histogram_fed)
    std::snprintf(title_text, sizeof title_text, " Latency Histogram: — (no source)");
  else if (samples < 10)
    std::snprintf(title_text, sizeof title_text, " Latency Histogram (collecting… %llu/10)", static_cast<unsigned long long>(samples));
  else
    std::snprintf(title_text, sizeof title_text, " Latency Histogram (n=%llu, ms)", static_cast<unsigned long long>(samples));

  Elements spark;
  if (!load_fed) {
    spark.push_back(text(" — (no source)") | color(Color::GrayDark));
  } else if (history.empty()) {
    spark.push_back(text(" (collecting…)") | color(Color::GrayDark));
  } else {
    for (float sample : history) {
      // Maps 0 to 100 percent onto the eight glyphs: 50 gives 3.5, so index 3. The clamp keeps a
      // load above 100 or below 0 inside the table.
      const int index = std::clamp(static_cast<int>(sample / 100.0f * 7.0f), 0, 7);
      // Red is tested first, so a warning limit above 80 has no yellow range. A limit of 0 turns
      // yellow off.
      const Color c = sample >= 80.0f ? Color::Red : (cpu_warn > 0 && sample >= cpu_warn) ? Color::Yellow : Color::Green;
      spark.push_back(text(kSparkGlyphs[index]) | color(c));
    }
  }
  Element cpu_row = hbox({text(" CPU 30s: ") | bold, hbox(std::move(spark))});

  Elements topology = {hbox({text(" ID                     ") | bold, text("TYPE       ") | bold, text("IP ADDRESS       ") | bold,
                             text("PORT") | bold}),
                       separator()};
  Elements peers;
  for (const PeerNode& peer : metrics_copy.peers) {
    char line[256];
    // The precisions cut long fields just as the widths pad short ones, so a long id can neither
    // push the later columns aside nor fill up the buffer.
    std::snprintf(line, sizeof line, " %-22.22s %-10.10s %-17.17s %u", peer.id.c_str(), peer.type.c_str(), peer.ip.c_str(),
                  static_cast<unsigned>(peer.port));
    const Color c = peer.type == "Server" ? Color::Green : peer.type == "Driver" ? Color::Cyan : Color::GrayLight;
    peers.push_back(text(line) | color(c));
  }
  if (peers.empty()) peers.push_back(text(" (No nodes discovered)") | color(Color::GrayDark));
  topology.push_back(head_rows(std::move(peers), "peers"));

  Element histogram_part = histogram_fed ? vbox({text(title_text) | bold | color(Color::White), vbox(std::move(buckets))})
                                         : text(title_text) | bold | color(Color::White);
  // A vbox does not pass on its children's claim to spare height. Without flex the peer list would
  // be laid out at its minimum of one row.
  return vbox({histogram_part, separator(), cpu_row, separator(), text(" Network Topology") | bold | color(Color::White),
               vbox(std::move(topology)) | flex});
}

Element BenchTui::render_alerts() const {
  AlertThresholds t;
  {
    // Released before logMutex is taken below, so this method does not hold both locks at once.
    std::lock_guard<std::mutex> lock(data_mutex);
    t = thresholds;
  }
  char warn[32], crit[32], cpu[32], xrun[32];
  std::snprintf(warn, sizeof warn, "%.1f ms", t.latency_warn_ms);
  std::snprintf(crit, sizeof crit, "%.1f ms", t.latency_crit_ms);
  std::snprintf(cpu, sizeof cpu, "%.0f%%", t.cpu_warn_percent);
  std::snprintf(xrun, sizeof xrun, "%u", t.xrun_threshold);
  std::vector<std::string> all;
  {
    std::lock_guard<std::mutex> lock(logMutex);
    for (const std::string& line : logLines)
      if (line.find("[ALERT]") != std::string::npos) all.push_back(line);
  }
  // The offset counts alerts here, since the window is taken over the filtered list; render_logs
  // applies the same scrollOffset to the whole log.
  const ScrolledWindow window = scrolled_window(all.size(), size_t(std::max(0, scrollOffset.load())));
  Elements alerts;
  for (size_t i = 0; i < window.end; ++i) alerts.push_back(bench_log_line(all[i], Color::Red, true));
  // scrolled_window keeps one line in view while there is any, so this text means that there are
  // no alerts, not that they were scrolled away.
  if (alerts.empty()) alerts.push_back(text(" (no alerts)") | color(Color::GrayDark));
  return vbox({text(" Alert Thresholds") | bold | color(Color::White), separator(),
               threshold_row("Latency warn:", warn, Color::Yellow), threshold_row("Latency crit:", crit, Color::Red),
               threshold_row("CPU warn:", cpu, Color::Yellow), threshold_row("Xrun threshold:", xrun, Color::Red), separator(),
               text(" Active Alerts  (j/k: scroll" + window.newer_note() + ")") | bold |
                   color(Color::White),
               separator(), tail_rows(std::move(alerts), "older alerts")});
}

Element BenchTui::render_logs() const {
  Elements lines;
  ScrolledWindow window;
  {
    // The rows are built under the lock because window.end fits logLines just as it was when
    // measured. The elements hold their own text, so drawing them later needs no lock.
    std::lock_guard<std::mutex> lock(logMutex);
    window = scrolled_window(logLines.size(), size_t(std::max(0, scrollOffset.load())));
    for (size_t i = 0; i < window.end; ++i) {
      const std::string& line = logLines[i];
      const Color c = line.find("[ALERT]") != std::string::npos ? Color::Red : Color::GrayLight;
      lines.push_back(bench_log_line(line, c, false));
    }
  }
  if (lines.empty()) lines.push_back(text(" (No log entries)") | color(Color::GrayDark));
  return vbox({text(" LOG  (j/k: scroll" + window.newer_note() + ")") | bold | color(Color::GrayLight),
               separator(), tail_rows(std::move(lines), "older lines")});
}

}  // namespace kel::bench
