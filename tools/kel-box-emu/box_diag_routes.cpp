/*
 * Answers the log, diagnostics, mixer and clock-anchor requests, and supplies scripted counter
 * values to the telemetry document. Both entry points take the same mutex, because a request may
 * raise counters as well as read them. Mixer counters step only on a mixer request and the others
 * only on a telemetry request, while the log and diagnostics documents read without stepping. A
 * target that isn't served here yields no value, which lets the caller try its other routes.
 */
#include "tools/kel-box-emu/box_diag_routes.h"

#include <chrono>
#include <cmath>
#include <cstdio>
#include <ctime>

namespace kel::boxemu {
namespace {

bool is_mixer_counter(const std::string& name) { return name == "osc_timeouts" || name == "osc_errors"; }

std::string json_text(const std::string& text) {
  std::string out = "\"";
  for (const char c : text) {
    // Quotes and backslashes get a backslash in front, and control characters are dropped, so a"b
    // becomes a\"b and a line break vanishes.
    if (c == '"' || c == '\\') out += '\\';
    if (static_cast<unsigned char>(c) < 0x20) continue;
    out += c;
  }
  return out + "\"";
}

// The value of name in the query ("a=1&b=2"), empty when absent.
std::string query_value(const std::string& query, const std::string& name) {
  size_t at = 0;
  while (at <= query.size()) {
    const size_t amp = query.find('&', at);
    const std::string part = query.substr(at, amp == std::string::npos ? std::string::npos : amp - at);
    // Including the "=" in the comparison keeps "mode" from matching "mode2=x". For name "b" in
    // "a=1&b=2", the first part fails, at moves to 4, and the second part gives "2". The first
    // match wins and the value is returned as sent, without percent-decoding.
    if (part.rfind(name + "=", 0) == 0) return part.substr(name.size() + 1);
    if (amp == std::string::npos) break;
    at = amp + 1;
  }
  return {};
}

}  // namespace

// The lambda runs while scripted_ is being initialised: it fills in the missing clocks and then
// reads the start time from the monotonic one. This relies on clocks_ being declared before
// scripted_ in the class, since members are initialised in declaration order.
BoxDiagRoutes::BoxDiagRoutes(const BoxDiagOptions& options, std::string node_name, Clocks clocks)
    : options_(options), node_(std::move(node_name)), clocks_(std::move(clocks)), scripted_(options.counters, [&] {
        if (!clocks_.mono_ns)
          clocks_.mono_ns = [] {
            return static_cast<int64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                            std::chrono::steady_clock::now().time_since_epoch())
                                            .count());
          };
        if (!clocks_.wall_ms)
          clocks_.wall_ms = [] {
            return static_cast<int64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                            std::chrono::system_clock::now().time_since_epoch())
                                            .count());
          };
        return clocks_.mono_ns();
      }()) {}

// Call with mutex_ held. The flag picks which of the two groups of counters moves, so polling one
// route never raises the other's per-request counters.
void BoxDiagRoutes::step_locked(bool mixer_route) {
  scripted_.step_requests([mixer_route](const std::string& name) { return is_mixer_counter(name) == mixer_route; });
}

std::string BoxDiagRoutes::wall_iso(int64_t ms) const {
  const time_t s = static_cast<time_t>(ms / 1000);
  struct tm parts {};
  gmtime_r(&s, &parts);
  char text[64];
  const size_t n = std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &parts);
  char out[96];
  // Seconds and milliseconds are formatted apart because strftime has no field for fractions: 1500
  // ms gives 1970-01-01T00:00:01.500Z. The precision argument limits the copy to the characters
  // strftime reported.
  std::snprintf(out, sizeof out, "%.*s.%03dZ", static_cast<int>(n), text, static_cast<int>(ms % 1000));
  return out;
}

ScriptedTelemetryCounters BoxDiagRoutes::telemetry_request() {
  std::lock_guard<std::mutex> lock(mutex_);
  // Stepping comes before reading, so the first telemetry request already shows the first step.
  step_locked(false);
  const int64_t now = clocks_.mono_ns();
  ScriptedTelemetryCounters t;
  t.alsa_xruns = scripted_.value("alsa_xruns", now);
  t.read_errors = scripted_.value("read_errors", now);
  t.playback_xruns = scripted_.value("playback_xruns", now);
  t.device_reconnects = scripted_.value("device_reconnects", now);
  t.packets_lost = scripted_.value("packets_lost", now);
  return t;
}

std::optional<BoxDiagReply> BoxDiagRoutes::answer(const std::string& method, const std::string& target) {
  // Taken before any parsing or waiting for the mutex, so the probe's receive time lies as close
  // to the arrival as this method can put it, and the time spent here falls between rx and tx.
  const int64_t rx_ns = clocks_.mono_ns();
  const size_t question = target.find('?');
  // Without a question mark, question is npos and substr keeps the whole target as the path.
  const std::string path = target.substr(0, question);
  const std::string query = question == std::string::npos ? std::string() : target.substr(question + 1);
  std::string anomalies = "[";
  for (size_t i = 0; i < options_.anomalies.size(); ++i) anomalies += (i ? "," : "") + json_text(options_.anomalies[i]);
  anomalies += "]";
  const std::string stamp = options_.passport_build_stamp.empty()
                                ? std::string()
                                : ",\"build_stamp\":" + json_text(options_.passport_build_stamp);

  std::lock_guard<std::mutex> lock(mutex_);
  const int64_t now = clocks_.mono_ns();
  if (path == "/api/v1/logs") {
    const std::string iso = wall_iso(clocks_.wall_ms());
    // Integer division gives whole seconds since construction, so 2.9 s is logged as 2.
    std::string log = iso + " kel-box-emu[" + node_ + "]: up " + std::to_string((now - scripted_.start_ns()) / 1'000'000'000) +
                      " s\n";
    // Counters still at zero are left out of the log.
    for (const std::string& name : box_scripted_counter_names())
      if (const uint64_t v = scripted_.value(name, now)) log += iso + " kel-box-emu: " + name + "=" + std::to_string(v) + "\n";
    return BoxDiagReply{200, log};
  }
  if (path == "/api/v1/diag")
    return BoxDiagReply{200, "{\"ok\":true,\"node_id\":" + json_text(node_) + ",\"anomalies\":" + anomalies + stamp +
                                 ",\"alsa_runtime\":{\"state\":\"running\",\"xruns\":" +
                                 std::to_string(scripted_.value("alsa_xruns", now)) + "}}"};
  if (path == "/api/v1/mixer") {
    step_locked(true);
    return BoxDiagReply{200, "{\"ok\":true,\"backend\":\"kel-box-emu\",\"manager\":{\"osc_timeouts\":" +
                                 std::to_string(scripted_.value("osc_timeouts", now)) + ",\"osc_errors\":" +
                                 std::to_string(scripted_.value("osc_errors", now)) + "},\"anomalies\":" + anomalies + stamp + "}"};
  }
  // A probe in another mode falls through to the empty result, and the HTTP service then answers
  // it with its own probe reply.
  if (path == "/api/v1/probe" && query_value(query, "mode") == "clock_anchor") {
    if (method != "POST") return BoxDiagReply{405, "{\"ok\":false,\"error\":\"method_not_allowed\"}"};
    const int64_t tx_ns = clocks_.mono_ns();
    std::string t0;
    // Keeping digits only means t0 can be put into the JSON unescaped: "12x3" becomes "123", and
    // an absent t0 becomes an empty string.
    for (const char c : query_value(query, "t0"))
      if (c >= '0' && c <= '9') t0 += c;
    return BoxDiagReply{200, anchor_reply_body(options_.anchor_reply, t0, rx_ns, tx_ns, wall_iso(clocks_.wall_ms()))};
  }
  return std::nullopt;
}

}  // namespace kel::boxemu
