/*
 * Boils a combined diagnostics document down to one summary. Counters that can stand in several
 * places of the document are merged by maximum instead of being added, which keeps one event from
 * counting twice and makes the order of those reads unimportant. The reasons are built only after
 * the sections have been read, and the fault flag follows from them. Missing sections and members
 * of the wrong type leave defaults.
 */
#include "panel/diagnostics/mixer_diagnostics_summary.h"

#include <algorithm>

namespace kel::driver {
namespace {

using nlohmann::json;

// The pointer refers into value, so it lives only as long as the parsed document; null lets
// callers skip a section that is absent or not an object.
const json* object_member(const json& value, const char* key) {
  if (!value.is_object()) return nullptr;
  auto it = value.find(key);
  return it != value.end() && it->is_object() ? &*it : nullptr;
}

// A counter read with default 0: numbers and booleans convert, negatives and other types give 0.
uint64_t counter(const json& value, const char* key) {
  if (!value.is_object()) return 0;
  auto it = value.find(key);
  if (it == value.end()) return 0;
  if (it->is_number_unsigned()) return it->get<uint64_t>();
  if (it->is_number_integer()) return std::max<int64_t>(0, it->get<int64_t>());
  if (it->is_number_float()) {
    const double d = it->get<double>();
    // The limit lies below 2^64, from which on the cast would be undefined; a NaN fails the first
    // comparison. Fractions are cut, so 2.9 gives 2.
    return d > 0 && d < 1.8e19 ? static_cast<uint64_t>(d) : 0;
  }
  if (it->is_boolean()) return it->get<bool>() ? 1 : 0;
  return 0;
}

double real(const json& value, const char* key) {
  if (!value.is_object()) return 0;
  auto it = value.find(key);
  return it != value.end() && it->is_number() ? it->get<double>() : 0.0;
}

std::string text(const json& value, const char* key) {
  if (!value.is_object()) return {};
  auto it = value.find(key);
  return it != value.end() && it->is_string() ? it->get<std::string>() : std::string();
}

void raise(uint64_t& target, uint64_t v) { target = std::max(target, v); }

}  // namespace

void update_mixer_maxima(MixerDiagnosticsSummary& s, const json& value) {
  if (!value.is_object()) return;
  raise(s.driver_xruns, counter(value, "driver_xruns"));
  raise(s.network_xruns, counter(value, "network_xruns"));
  raise(s.dsp_over_budget, counter(value, "dsp_over_budget"));
  raise(s.clock_unlocked, counter(value, "clock_unlocked"));
  raise(s.dsp_glitches, counter(value, "dsp_glitches"));
  raise(s.nan_infs, counter(value, "nan_infs"));
}

MixerDiagnosticsSummary summarize_mixer_diagnostics(const std::string& snapshot) {
  MixerDiagnosticsSummary s;
  if (snapshot.empty()) return s;
  const json doc = json::parse(snapshot, nullptr, false);
  if (doc.is_discarded() || !doc.is_object()) return s;

  auto reachable = doc.find("reachable");
  // Only an explicit false makes the server unreachable; a missing or non-boolean member counts as
  // reachable.
  s.reachable = reachable == doc.end() || !reachable->is_boolean() || reachable->get<bool>();
  if (const json* dash = object_member(doc, "dashboard")) {
    s.version = text(*dash, "version");
    s.build = text(*dash, "built");
  }
  if (s.build.empty()) s.build = text(doc, "build_stamp");
  if (auto g = doc.find("glitch_diagnostics"); g != doc.end()) update_mixer_maxima(s, *g);
  update_mixer_maxima(s, doc);
  if (const json* ledger = object_member(doc, "xrun_ledger")) {
    raise(s.xruns, counter(*ledger, "total"));
    raise(s.xruns, counter(*ledger, "total_xruns"));
    raise(s.xruns, counter(*ledger, "xruns"));
    if (const json* cause = object_member(*ledger, "by_cause")) {
      raise(s.dsp_over_budget, counter(*cause, "dsp_over_budget"));
      // Underruns and overflows are separate causes and are added before the comparison: 2 and 3
      // raise an earlier 4 to 5.
      raise(s.network_xruns, counter(*cause, "network_underrun") + counter(*cause, "network_overflow"));
      raise(s.clock_unlocked, counter(*cause, "clock_unlocked"));
    }
  }
  for (const char* key : {"xrun_total", "total_xruns", "xruns"}) {
    auto it = doc.find(key);
    // Unlike counter(), this takes unsigned integers alone, so a float or boolean here is passed
    // over.
    if (it != doc.end() && it->is_number_unsigned()) raise(s.xruns, it->get<uint64_t>());
  }
  if (const json* slip = object_member(doc, "clock_slip")) {
    if (const json* wake = object_member(*slip, "slip_wake_us")) s.clock_slips = counter(*wake, "count");
    // This plain assignment has to precede the maximum with max_busy_us below, or it would
    // overwrite the greater value.
    if (const json* work = object_member(*slip, "work_us")) s.worst_work_us = real(*work, "worst");
  }
  if (const json* stats = object_member(doc, "system_stats")) {
    raise(s.dsp_over_budget, counter(*stats, "overbudget_count"));
    if (const json* budget = object_member(*stats, "quantum_budget")) {
      s.budget_us = real(*budget, "budget_us");
      s.worst_work_us = std::max(s.worst_work_us, real(*budget, "max_busy_us"));
    }
  }
  if (const json* pacing = object_member(doc, "pacing_status")) s.source_switches = counter(*pacing, "source_switches");
  auto raise_totals = [&](const json& record) {
    raise(s.errors, counter(record, "total_errors"));
    raise(s.anomalies, counter(record, "total_anomalies"));
  };
  if (const json* d = object_member(doc, "diagnostics")) {
    if (const json* stats = object_member(*d, "stats")) raise_totals(*stats);
    if (const json* inner = object_member(*d, "diagnostics")) raise_totals(*inner);
  }
  if (const json* e = object_member(doc, "export_diagnostics")) {
    // The totals may sit under an "export" wrapper or directly in the section.
    const json* source = object_member(*e, "export");
    if (!source) source = e;
    if (const json* inner = object_member(*source, "diagnostics")) raise_totals(*inner);
  }

  auto reason = [&](const char* prefix, uint64_t count) { s.reasons.push_back(prefix + std::to_string(count)); };
  if (s.dsp_over_budget > 0) reason("kel_server_dsp_over_budget=", s.dsp_over_budget);
  if (s.network_xruns > 0) reason("kel_server_network_xruns=", s.network_xruns);
  if (s.clock_unlocked > 0) reason("kel_server_clock_unlocked=", s.clock_unlocked);
  if (s.dsp_glitches > 0) reason("kel_server_dsp_glitches=", s.dsp_glitches);
  if (s.nan_infs > 0) reason("kel_server_nan_infs=", s.nan_infs);
  // The ledger total is named only when none of the five causes above gave a reason. It must stay
  // ahead of clock slips and errors, which would otherwise suppress it: xruns=5 with clock_slips=2
  // gives both reasons.
  if (s.xruns > 0 && s.reasons.empty()) reason("kel_server_xrun_ledger=", s.xruns);
  if (s.clock_slips > 0) reason("kel_server_clock_slips=", s.clock_slips);
  if (s.errors > 0) reason("kel_server_errors=", s.errors);
  s.fault = !s.reasons.empty();
  return s;
}

}  // namespace kel::driver
