#include "tools/kel-box-emu/box_diag_options.h"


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
         "  --anomaly TEXT            an anomaly the diagnostics and mixer routes report (repeatable)\n"
         "  --anchor-reply FORM       clock-anchor probe reply: full, mono-only, no-times or text-times\n"
         "  --passport-build-stamp TEXT  the card, diag and mixer documents carry this build stamp\n";
}

bool parse_box_diag_option(std::string_view arg, std::string_view value, BoxDiagOptions* out, bool* handled,
                           std::string* why) {
  *handled = true;
  if (arg == "--anomaly") {
    if (value.empty() || value.size() > 64) return *why = "not 1..64 bytes", false;
    out->anomalies.emplace_back(value);
    return true;
  }
  if (arg == "--anchor-reply") {
    if (!parse_anchor_reply(value, &out->anchor_reply)) return *why = "not full, mono-only, no-times or text-times", false;
    return true;
  }
  if (arg == "--passport-build-stamp") {
    out->passport_build_stamp = std::string(value);
    return true;
  }
  if (arg == "--script-counter") {
    ScriptedBoxCounter c;
    if (!kel::emu::parse_scripted_counter(value, box_scripted_counter_names(), &c, why)) return false;
    out->counters.push_back(std::move(c));
    return true;
  }
  *handled = false;
  return true;
}

}  // namespace kel::boxemu
