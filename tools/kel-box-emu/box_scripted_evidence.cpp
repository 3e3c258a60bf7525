/*
 * Turns two command-line options into scripted data and renders it as JSON fragments. The option
 * rows parse into a BoxEvidenceScript, which the member functions later read without changing it.
 * Each fragment starts with its own comma, so it goes after an earlier member of an object, and is
 * empty when there is nothing to show, so a caller can append it unconditionally.
 */
#include "tools/kel-box-emu/box_scripted_evidence.h"

#include <limits>

namespace kel::boxemu {
namespace {

// Any whole number its type holds.
template <typename T>
bool parse_number(std::string_view text, T* out) {
  return emu::parse_whole<T>(text, std::numeric_limits<T>::min(), std::numeric_limits<T>::max(), out);
}

constexpr size_t kMaxScripted = 64;

}  // namespace

std::string box_evidence_usage() {
  return "  --flight-incident KIND[:HEADROOM_US]  a flight-recorder incident in /api/v1/diag (repeatable)\n"
         "  --transcript ok|fail[,...]  the mixer manager's control exchanges in /api/v1/mixer\n";
}

// Both rows keep the out pointer, so the script must live as long as the table is used.
emu::OptionTable box_evidence_options(BoxEvidenceScript* out) {
  return {
      {{"--flight-incident"}, emu::OptionValue::kRequired,
       [out](std::string_view value, std::string* why) {
         ScriptedIncident incident;
         // Without a colon substr takes the whole text and the headroom stays 0: "3:-250" gives
         // kind 3 and headroom -250, "3" gives kind 3 and headroom 0.
         const size_t colon = value.find(':');
         if (!parse_number(value.substr(0, colon), &incident.kind) ||
             (colon != std::string_view::npos && !parse_number(value.substr(colon + 1), &incident.headroom_us)))
           return *why = "not KIND[:HEADROOM_US]", false;
         if (out->incidents.size() >= kMaxScripted) return *why = "more than 64 incidents", false;
         out->incidents.push_back(incident);
         return true;
       }},
      {{"--transcript"}, emu::OptionValue::kRequired,
       [out](std::string_view value, std::string* why) {
         std::vector<ScriptedExchange> exchanges;
         size_t at = 0;
         // Runs once more when at equals the length, so a trailing comma leaves an empty word that
         // is refused: "ok," fails, and so does an empty list.
         while (at <= value.size()) {
           const size_t comma = value.find(',', at);
           const std::string_view word =
               value.substr(at, comma == std::string_view::npos ? std::string_view::npos : comma - at);
           if (word != "ok" && word != "fail") return *why = "not a list of ok and fail", false;
           exchanges.push_back({word == "ok"});
           if (comma == std::string_view::npos) break;
           at = comma + 1;
         }
         if (exchanges.size() > kMaxScripted) return *why = "more than 64 exchanges", false;
         // Stored only after the whole list passed, so a refused value leaves the script as it
         // was. A repeated option replaces the earlier list, while incidents add up.
         out->transcript = std::move(exchanges);
         return true;
       }},
  };
}

std::string run_xruns_member(const std::vector<kel::emu::ScriptedCounter>& counters, uint64_t value) {
  for (const kel::emu::ScriptedCounter& c : counters) {
    if (c.name == "alsa_xruns_in_run") return ",\"xruns_in_run\":" + std::to_string(value);
  }
  return {};
}

std::string flight_recorder_member(const BoxEvidenceScript& script, int64_t now_ns) {
  if (script.incidents.empty()) return {};
  std::string out = ",\"flight_recorder\":{\"incidents\":[";
  for (size_t i = 0; i < script.incidents.size(); ++i) {
    const ScriptedIncident& incident = script.incidents[i];
    out += (i ? "," : "") + std::string("{\"id\":") + std::to_string(i + 1) +
           ",\"monotonic_ns\":" + std::to_string(now_ns) + ",\"kind\":" + std::to_string(incident.kind) +
           ",\"headroom_us\":" + std::to_string(incident.headroom_us) + ",\"pre_count\":32,\"post_count\":32}";
  }
  return out + "]}";
}

std::string transcript_member(const BoxEvidenceScript& script, int64_t now_ns) {
  if (script.transcript.empty()) return {};
  std::string out = ",\"transcript\":[";
  for (size_t i = 0; i < script.transcript.size(); ++i) {
    const bool ok = script.transcript[i].ok;
    // Channels run from 1 to 32 and wrap: index 31 gets /ch/32, index 32 gets /ch/1 with value 32.
    out += (i ? "," : "") + std::string("{\"dir\":\"") + (ok ? "OUT" : "ERR") + "\",\"ok\":" + (ok ? "true" : "false") +
           ",\"port\":10023,\"field\":\"/ch/" + std::to_string(i % 32 + 1) + "/fader\",\"value\":" + std::to_string(i) +
           ",\"mono_ns\":" + std::to_string(now_ns) + "}";
  }
  return out + "]";
}

}  // namespace kel::boxemu
