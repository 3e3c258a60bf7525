/*
 * Measures how many gaps the mixers suffered in a run by holding snapshot texts from its end
 * against those from its start. Baselines must be taken first, since an end snapshot without one
 * counts in full. The local mixer goes through summarize_mixer_diagnostics, while box mixers are
 * kept by their member key in the snapshot, so a box is matched with itself. Both paths add to
 * saturating totals and append Russian detail lines.
 */
#include "panel/diagnostics/mixer_counter_deltas.h"

#include <nlohmann/json.hpp>

namespace kel::driver::measure {
namespace {

uint64_t whole_count(const nlohmann::json& object, const char* key) {
  const auto it = object.find(key);
  if (it == object.end()) return 0;
  if (it->is_number_unsigned()) return it->get<uint64_t>();
  if (it->is_number_integer()) {
    const int64_t v = it->get<int64_t>();
    return v > 0 ? static_cast<uint64_t>(v) : 0;
  }
  return 0;
}

// A counter that fell is taken to have restarted from zero, so its whole end value counts: 10 to
// 14 gives 4, 10 to 3 gives 3.
uint64_t growth(uint64_t start, uint64_t end) { return end >= start ? end - start : end; }

// An unsigned addition that wraps gives less than either operand; the total then stays at the
// maximum instead of starting again near zero.
uint64_t sum(uint64_t a, uint64_t b) { return a + b < a ? UINT64_MAX : a + b; }

// These entries are the state at the end and have no baseline to subtract; a name listed twice
// counts twice.
uint64_t live_anomalies(const nlohmann::json& value) {
  const auto it = value.find("anomalies");
  if (it == value.end() || !it->is_array()) return 0;
  uint64_t n = 0;
  for (const nlohmann::json& a : *it)
    if (a.is_string() && (a == "osc_link_down" || a == "sample_rate_mismatch")) ++n;
  return n;
}

}  // namespace

BoxMixerCounters box_mixer_counters(const nlohmann::json& value) {
  BoxMixerCounters c;
  if (!value.is_object()) return c;
  const auto manager = value.find("manager");
  const nlohmann::json& source = manager != value.end() && manager->is_object() ? *manager : value;
  c.osc_timeouts = whole_count(source, "osc_timeouts");
  c.osc_errors = whole_count(source, "osc_errors");
  return c;
}

void MixerCounterDeltas::take_baseline(const std::string& name, const std::string& text) {
  if (name == kMixerServerSnapshotName) {
    host_start_ = summarize_mixer_diagnostics(text);
  } else if (name == kStageboxMixerSnapshotName) {
    const nlohmann::json doc = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
    if (!doc.is_object()) return;
    for (const auto& [key, value] : doc.items())
      if (value.is_object()) box_start_[key] = box_mixer_counters(value);
  }
}

void MixerCounterDeltas::take_end(const std::string& name, const std::string& text) {
  if (text.empty()) return;
  if (name == kMixerServerSnapshotName) {
    const MixerDiagnosticsSummary end = summarize_mixer_diagnostics(text);
    if (!end.reachable) return;
    const bool base = host_start_.reachable;
    const uint64_t x = base ? growth(host_start_.xruns, end.xruns) : end.xruns;
    const uint64_t b = base ? growth(host_start_.dsp_over_budget, end.dsp_over_budget) : end.dsp_over_budget;
    const uint64_t g = base ? growth(host_start_.dsp_glitches, end.dsp_glitches) : end.dsp_glitches;
    const uint64_t c = base ? growth(host_start_.clock_slips, end.clock_slips) : end.clock_slips;
    lines_.push_back("микшер хоста: xruns=" + std::to_string(x) + ", dsp_over_budget=" + std::to_string(b) +
                     ", dsp_glitches=" + std::to_string(g) + ", clock_slips=" + std::to_string(c));
    // Xruns stand alone when they grew, so that a cause also counted there is not added twice: x=3
    // with b=2 adds 3, while x=0, b=2, g=1, c=4 adds 7.
    host_gaps_ = sum(host_gaps_, x != 0 ? x : sum(sum(b, g), c));
  } else if (name == kStageboxMixerSnapshotName) {
    const nlohmann::json doc = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
    if (!doc.is_object()) return;
    for (const auto& [key, value] : doc.items()) {
      if (!value.is_object()) continue;
      BoxMixerCounters c = box_mixer_counters(value);
      // A counter below its baseline keeps its end value, as in growth: 5 to 8 leaves 3, 5 to 2
      // leaves 2.
      if (const auto start = box_start_.find(key); start != box_start_.end()) {
        if (c.osc_timeouts >= start->second.osc_timeouts) c.osc_timeouts -= start->second.osc_timeouts;
        if (c.osc_errors >= start->second.osc_errors) c.osc_errors -= start->second.osc_errors;
      }
      const uint64_t a = live_anomalies(value);
      lines_.push_back("микшер коробки " + key + ": osc_timeouts=" + std::to_string(c.osc_timeouts) +
                       ", osc_errors=" + std::to_string(c.osc_errors) + ", live_anomalies=" + std::to_string(a));
      box_gaps_ = sum(box_gaps_, sum(sum(c.osc_timeouts, c.osc_errors), a));
    }
  }
}

}  // namespace kel::driver::measure
