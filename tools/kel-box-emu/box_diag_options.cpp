/*
 * Declares the diagnostics options as table rows that validate a value and store it straight into
 * the caller's BoxDiagOptions. The list of counter names feeds both the option's check here and
 * the log text of the diagnostics routes. The scripted evidence contributes its own rows and usage
 * lines at the end.
 */
#include "tools/kel-box-emu/box_diag_options.h"

namespace kel::boxemu {

const std::vector<std::string>& box_scripted_counter_names() {
  // The usage text below spells these names out by hand, so a name added or removed here must be
  // changed there too.
  static const std::vector<std::string> names = {"alsa_xruns",    "read_errors",       "playback_xruns",
                                                 "device_reconnects", "packets_lost", "osc_timeouts",
                                                 "osc_errors", "ber_errors", "alsa_xruns_in_run", "hw_crc_errors"};
  return names;
}

std::string box_diag_usage() {
  return "  --script-counter NAME:STEP[@S]  raise a counter by STEP on every request of its route, or every\n"
         "                            S seconds (repeatable): alsa_xruns, read_errors, playback_xruns,\n"
         "                            device_reconnects, packets_lost, ber_errors, alsa_xruns_in_run,\n"
         "                            hw_crc_errors (telemetry), osc_timeouts, osc_errors (mixer)\n"
         "  --anomaly TEXT            an anomaly the diagnostics and mixer routes report (repeatable)\n"
         "  --anchor-reply FORM       clock-anchor probe reply: full, mono-only, no-times or text-times\n"
         "  --passport-build-stamp TEXT  the card, diag and mixer documents carry this build stamp\n" +
         box_evidence_usage();
}

// The rows keep pointers into *out, so it must stay alive and in place for as long as the table is
// used.
emu::OptionTable box_diag_options(BoxDiagOptions* out) {
  emu::OptionTable t = {
      emu::list_option<std::string>(
          "--anomaly", &out->anomalies,
          [](std::string_view v, std::string* anomaly) {
            *anomaly = std::string(v);
            // The text is stored before it is checked, and an empty one or one of 65 bytes is
            // refused.
            return !v.empty() && v.size() <= 64;
          },
          "not 1..64 bytes"),
      {{"--anchor-reply"}, emu::OptionValue::kRequired,
       [out](std::string_view v, std::string* why) {
         // The comma expression runs only when parsing fails: it sets the reason and then yields
         // false.
         return parse_anchor_reply(v, &out->anchor_reply) || (*why = "not full, mono-only, no-times or text-times", false);
       }},
      emu::text_option("--passport-build-stamp", &out->passport_build_stamp),
      emu::scripted_counter_option(box_scripted_counter_names(), &out->counters),
  };
  emu::append_options(&t, box_evidence_options(&out->evidence));
  return t;
}

}  // namespace kel::boxemu
