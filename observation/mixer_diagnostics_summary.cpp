/*
 * Condenses a mixer server's JSON snapshot into fixed counters and a list of reasons. One counter
 * may stand in several sections, so most counters are raised to the largest value seen rather than
 * added up. The sections are optional, and a missing one leaves the summary as it was. The reasons
 * are built last, from the finished counters, and the fault flag follows from them alone.
 */
#include "observation/mixer_diagnostics_summary.h"

#include <algorithm>
#include <nlohmann/json.hpp>

#include "observation/json_readers.h"

namespace kel::driver {
namespace {

// Taking the maximum keeps repeated reports of one counter from adding up: 3 in one section and 5
// in another give 5, not 8, and a missing key read as 0 changes nothing.
void raise(uint64_t& x, uint64_t v) { x = std::max(x, v); }

uint64_t counter(const nlohmann::json& object, const char* key) { return json_member_counter_or(object, key, 0); }

void raise_errors_and_anomalies(MixerDiagnosticsSummary& s, const nlohmann::json& records) {
  raise(s.errors, counter(records, "total_errors"));
  raise(s.anomalies, counter(records, "total_anomalies"));
}

}  // namespace

void update_mixer_maxima(MixerDiagnosticsSummary& s, const nlohmann::json& value) {
  if (!value.is_object()) return;
  raise(s.driver_xruns, counter(value, "driver_xruns"));
  raise(s.network_xruns, counter(value, "network_xruns"));
  raise(s.dsp_over_budget, counter(value, "dsp_over_budget"));
  raise(s.clock_unlocked, counter(value, "clock_unlocked"));
  raise(s.dsp_glitches, counter(value, "dsp_glitches"));
  raise(s.nan_infs, counter(value, "nan_infs"));
}

MixerDiagnosticsSummary summarize_mixer_diagnostics(const std::string& text) {
  MixerDiagnosticsSummary s;
  if (text.empty()) return s;
  // With exceptions off, malformed text yields a discarded value, which is not an object, so the
  // next test covers it too.
  const nlohmann::json doc = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (!doc.is_object()) return s;

  // A snapshot that parsed as an object counts as reachable when it has no such member.
  s.reachable = json_member_bool_or(doc, "reachable", true);
  if (const nlohmann::json* dashboard = json_member_object(doc, "dashboard")) {
    s.version = json_member_string_or(*dashboard, "version", "");
    s.build = json_member_string_or(*dashboard, "built", "");
  }
  if (s.build.empty()) s.build = json_member_string_or(doc, "build_stamp", "");

  if (const auto glitch = doc.find("glitch_diagnostics"); glitch != doc.end()) update_mixer_maxima(s, *glitch);
  // The same six keys may also stand at the top level; since both calls only raise maxima, their
  // order does not matter.
  update_mixer_maxima(s, doc);

  if (const nlohmann::json* ledger = json_member_object(doc, "xrun_ledger")) {
    raise(s.xruns, counter(*ledger, "total"));
    raise(s.xruns, counter(*ledger, "total_xruns"));
    raise(s.xruns, counter(*ledger, "xruns"));
    if (const nlohmann::json* by_cause = json_member_object(*ledger, "by_cause")) {
      raise(s.dsp_over_budget, counter(*by_cause, "dsp_over_budget"));
      const uint64_t underrun = counter(*by_cause, "network_underrun");
      const uint64_t overflow = counter(*by_cause, "network_overflow");
      // Both directions form one network counter: 3 underruns and 4 overflows raise it to at least
      // 7. A sum below its first term has wrapped and is held at UINT64_MAX.
      raise(s.network_xruns, underrun + overflow < underrun ? UINT64_MAX : underrun + overflow);
      raise(s.clock_unlocked, counter(*by_cause, "clock_unlocked"));
    }
  }
  for (const char* key : {"xrun_total", "total_xruns", "xruns"}) {
    const auto it = doc.find(key);
    // The type test must come before get, which throws for a string or an object.
    if (it != doc.end() && it->is_number_unsigned()) raise(s.xruns, it->get<uint64_t>());
  }
  if (const nlohmann::json* slip = json_member_object(doc, "clock_slip")) {
    if (const nlohmann::json* wake = json_member_object(*slip, "slip_wake_us")) s.clock_slips = counter(*wake, "count");
    if (const nlohmann::json* work = json_member_object(*slip, "work_us"))
      s.worst_work_us = json_member_double_or(*work, "worst", 0);
  }
  if (const nlohmann::json* stats = json_member_object(doc, "system_stats")) {
    raise(s.dsp_over_budget, counter(*stats, "overbudget_count"));
    if (const nlohmann::json* budget = json_member_object(*stats, "quantum_budget")) {
      s.budget_us = json_member_double_or(*budget, "budget_us", 0);
      // Two sections can give the worst work time; the larger one stays.
      s.worst_work_us = std::max(s.worst_work_us, json_member_double_or(*budget, "max_busy_us", 0));
    }
  }
  if (const nlohmann::json* pacing = json_member_object(doc, "pacing_status"))
    s.source_switches = counter(*pacing, "source_switches");
  if (const nlohmann::json* d = json_member_object(doc, "diagnostics")) {
    if (const nlohmann::json* stats = json_member_object(*d, "stats")) raise_errors_and_anomalies(s, *stats);
    if (const nlohmann::json* inner = json_member_object(*d, "diagnostics")) raise_errors_and_anomalies(s, *inner);
  }
  if (const nlohmann::json* e = json_member_object(doc, "export_diagnostics")) {
    const nlohmann::json* exported = json_member_object(*e, "export");
    // The inner diagnostics are looked for inside "export" when that object is there, else
    // directly in "export_diagnostics".
    const nlohmann::json& source = exported ? *exported : *e;
    if (const nlohmann::json* inner = json_member_object(source, "diagnostics")) raise_errors_and_anomalies(s, *inner);
  }

  const auto reason = [&s](const char* prefix, uint64_t count) { s.reasons.push_back(prefix + std::to_string(count)); };
  if (s.dsp_over_budget > 0) reason("kel_server_dsp_over_budget=", s.dsp_over_budget);
  if (s.network_xruns > 0) reason("kel_server_network_xruns=", s.network_xruns);
  if (s.clock_unlocked > 0) reason("kel_server_clock_unlocked=", s.clock_unlocked);
  if (s.dsp_glitches > 0) reason("kel_server_dsp_glitches=", s.dsp_glitches);
  if (s.nan_infs > 0) reason("kel_server_nan_infs=", s.nan_infs);
  // The plain xrun total is named only when none of the five causes above was: xruns 5 with
  // network_xruns 3 leaves just the network reason. This must stay ahead of the clock slips and
  // errors, which would otherwise fill the list and suppress it.
  if (s.xruns > 0 && s.reasons.empty()) reason("kel_server_xrun_ledger=", s.xruns);
  if (s.clock_slips > 0) reason("kel_server_clock_slips=", s.clock_slips);
  if (s.errors > 0) reason("kel_server_errors=", s.errors);
  // driver_xruns, anomalies and source_switches add no reason, so they do not set fault.
  s.fault = !s.reasons.empty();
  return s;
}

}  // namespace kel::driver
