#include "tools/kel-box-emu/box_diag_options.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdlib>

namespace kel::boxemu {

const std::vector<std::string>& box_scripted_counter_names() {
  static const std::vector<std::string> names = {"alsa_xruns",    "read_errors",       "playback_xruns",
                                                 "device_reconnects", "packets_lost", "osc_timeouts",
                                                 "osc_errors"};
  return names;
}

std::string box_diag_usage() {
  return "  --script-counter NAME:STEP[@S]  raise a counter by STEP on every request of its route, or every\n"
         "                            S seconds (repeatable): alsa_xruns, read_errors, playback_xruns,\n"
         "                            device_reconnects, packets_lost (telemetry), osc_timeouts, osc_errors\n"
         "                            (mixer)\n"
         "  --anomaly TEXT            an anomaly the diagnostics and mixer routes report (repeatable)\n";
}

bool parse_box_diag_option(std::string_view arg, std::string_view value, BoxDiagOptions* out, bool* handled,
                           std::string* why) {
  *handled = true;
  if (arg == "--anomaly") {
    if (value.empty() || value.size() > 64) return *why = "not 1..64 bytes", false;
    out->anomalies.emplace_back(value);
    return true;
  }
  if (arg == "--script-counter") {
    ScriptedBoxCounter c;
    const size_t colon = value.find(':');
    if (colon == std::string_view::npos) return *why = "not NAME:STEP[@S]", false;
    c.name = std::string(value.substr(0, colon));
    const auto& names = box_scripted_counter_names();
    if (std::find(names.begin(), names.end(), c.name) == names.end()) return *why = "unknown counter", false;
    const std::string_view rest = value.substr(colon + 1);
    const size_t at = rest.find('@');
    const std::string_view step = rest.substr(0, at);
    const auto [end, ec] = std::from_chars(step.data(), step.data() + step.size(), c.step);
    if (step.empty() || ec != std::errc() || end != step.data() + step.size() || c.step > 1'000'000'000)
      return *why = "not a step", false;
    if (at != std::string_view::npos) {
      const std::string seconds(rest.substr(at + 1));
      char* stop = nullptr;
      c.every_s = std::strtod(seconds.c_str(), &stop);
      if (seconds.empty() || stop != seconds.c_str() + seconds.size() || !std::isfinite(c.every_s) ||
          c.every_s <= 0 || c.every_s > 86'400)
        return *why = "not a period in seconds", false;
    }
    out->counters.push_back(std::move(c));
    return true;
  }
  *handled = false;
  return true;
}

}  // namespace kel::boxemu
