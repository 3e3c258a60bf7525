/*
 * Provides the counter names, usage text and option rows for the HTTP diagnostics. The rows store
 * into the caller's MixerHttpOptions through pointers, so that object must stay in place for as
 * long as the table is used.
 */
#include "tools/kel-mixer-emu/mixer_http_options.h"

namespace kel::mixeremu {

const std::vector<std::string>& mixer_counter_names() {
  // A name that should also step per request needs a row in counter_routes() of the diagnostics
  // routes. The usage text below repeats the list by hand.
  static const std::vector<std::string> names = {
      "xruns",         "driver_xruns", "network_underrun", "network_overflow", "dsp_over_budget",
      "clock_unlocked", "dsp_glitches", "nan_infs",         "clock_slips",      "total_errors",
      "total_anomalies", "source_switches", "overbudget_count"};
  return names;
}

std::string mixer_http_usage() {
  return "  --http-port N           HTTP diagnostics on 127.0.0.1 (default 6110; 0: none)\n"
         "  --http-fault PATH=KIND  scripted answer of a diagnostics route: a status, notjson or silent\n"
         "  --script-counter NAME:STEP[@S]  raise a diagnostics counter by STEP on every request of its\n"
         "                          route, or every S seconds (repeatable); NAME is one of xruns,\n"
         "                          driver_xruns, network_underrun, network_overflow, dsp_over_budget,\n"
         "                          clock_unlocked, dsp_glitches, nan_infs, clock_slips, total_errors,\n"
         "                          total_anomalies, source_switches, overbudget_count\n"
         "  --xrun-entries N        the xrun ledger lists up to N (at most 64) of the last counted xruns\n";
}

emu::OptionTable mixer_http_options(MixerHttpOptions* out) {
  return {
      emu::whole_option<uint16_t>("--http-port", 0, 65535, &out->port, "not a port"),
      {{"--http-fault"}, emu::OptionValue::kRequired,
       [out](std::string_view value, std::string* why) {
         // Splits at the last equals sign, so a path may contain one: "/a=b=503" gives the path
         // "/a=b" and the kind "503".
         const size_t eq = value.rfind('=');
         // The search result is tested first, so value[0] is not read from an empty value. The
         // comma expression stores the reason and returns false.
         if (eq == std::string_view::npos || eq == 0 || value[0] != '/') return *why = "not PATH=KIND", false;
         MixerRouteFault f;
         f.path = std::string(value.substr(0, eq));
         const std::string_view kind = value.substr(eq + 1);
         if (kind == "notjson") {
           f.kind = MixerRouteFault::Kind::kNotJson;
         } else if (kind == "silent") {
           // Any other kind has to be a number from 100 to 599, which goes into f.status while the
           // kind keeps its default, kStatus.
           f.kind = MixerRouteFault::Kind::kSilent;
         } else if (!emu::parse_whole<uint16_t>(kind, 100, 599, &f.status)) {
           return *why = "not a status, notjson or silent", false;
         }
         // Reached only by a fully checked fault. Repeated options add up, and for the same path
         // the earliest one takes effect.
         out->faults.push_back(std::move(f));
         return true;
       }},
      emu::whole_option<uint32_t>("--xrun-entries", 0, 64, &out->xrun_entries, "not 0..64"),
      emu::scripted_counter_option(mixer_counter_names(), &out->counters),
  };
}

}  // namespace kel::mixeremu
