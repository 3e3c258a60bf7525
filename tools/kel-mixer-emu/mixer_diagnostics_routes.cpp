/*
 * Answers HTTP requests for diagnostics. The request text is cut down to its path, and the first
 * scripted fault for that path decides the answer; without one, a JSON document is filled from the
 * scripted counters. Counters tied to the path are stepped before they are read, so a reply
 * already shows the step its own request caused. One mutex guards the counters for both the
 * documents and the lookup by name.
 */
#include "tools/kel-mixer-emu/mixer_diagnostics_routes.h"

#include <cmath>
#include <cstdio>
#include <vector>

#include "tools/kel-mixer-emu/mixer_xrun_ledger.h"

namespace kel::mixeremu {
namespace {

// The route whose requests step each counter.
const std::map<std::string, std::string>& counter_routes() {
  // A counter may be shown by several documents but steps on one route only: total_errors also
  // appears in /api/v1/diag/snapshot, yet requests for that path do not step it.
  static const std::map<std::string, std::string> routes = {
      {"xruns", "/api/v1/system/get-xrun-ledger"},
      {"network_underrun", "/api/v1/system/get-xrun-ledger"},
      {"network_overflow", "/api/v1/system/get-xrun-ledger"},
      {"driver_xruns", "/api/v1/system/get-glitch-diagnostics"},
      {"dsp_over_budget", "/api/v1/system/get-glitch-diagnostics"},
      {"clock_unlocked", "/api/v1/system/get-glitch-diagnostics"},
      {"dsp_glitches", "/api/v1/system/get-glitch-diagnostics"},
      {"nan_infs", "/api/v1/system/get-glitch-diagnostics"},
      {"clock_slips", "/api/v1/system/get-clock-slip"},
      {"total_errors", "/api/v1/system/get-diagnostics"},
      {"total_anomalies", "/api/v1/system/get-diagnostics"},
      {"source_switches", "/api/v1/system/get-pacing-status"},
      {"overbudget_count", "/api/v1/system/get-system-stats"},
  };
  return routes;
}

// Takes the text between the first two spaces and drops the query, so "GET
// /api/v1/diag/snapshot?x=1 HTTP/1.1" gives "/api/v1/diag/snapshot". Without a second space the
// rest of the text is the target; without a first one the path is empty, which matches no
// document.
std::string request_path(const std::string& request) {
  const size_t first = request.find(' ');
  if (first == std::string::npos) return {};
  const size_t second = request.find(' ', first + 1);
  std::string target = request.substr(first + 1, second == std::string::npos ? std::string::npos : second - first - 1);
  return target.substr(0, target.find('?'));
}

}  // namespace

MixerDiagnosticsRoutes::MixerDiagnosticsRoutes(const MixerHttpOptions& options, const IMixerClock& clock)
    : options_(options), clock_(clock), scripted_(options.counters, clock.now_ns()) {}

uint64_t MixerDiagnosticsRoutes::counter(const std::string& name) {
  std::lock_guard<std::mutex> lock(mutex_);
  return scripted_.value(name, clock_.now_ns());
}

std::string MixerDiagnosticsRoutes::document(const std::string& path, int64_t rx_ns) {
  std::lock_guard<std::mutex> lock(mutex_);
  // Picks the counters whose route is exactly this path; a name without a route is never stepped
  // by a request.
  scripted_.step_requests([&path](const std::string& name) {
    const auto route = counter_routes().find(name);
    return route != counter_routes().end() && route->second == path;
  });
  // One time serves the whole reply, so counters that rise over time and the uptime all describe
  // the same moment.
  const int64_t now = clock_.now_ns();
  // Reads scripted_ directly under the lock already held; calling counter() here would lock the
  // same non-recursive mutex twice.
  const auto v = [&](const char* name) { return std::to_string(scripted_.value(name, now)); };
  // Whole milliseconds, rounded down: 2,500,900,000 ns since the start gives 2500.
  const uint64_t uptime_ms = static_cast<uint64_t>((now - scripted_.start_ns()) / 1'000'000);
  if (path == "/api/v1/system/get-dashboard-snapshot")
    return "{\"version\":\"1.0.0-emu\",\"built\":\"kel-mixer-emu\",\"uptime_ms\":" + std::to_string(uptime_ms) + "}";
  if (path == "/api/v1/system/get-system-stats")
    return "{\"overbudget_count\":" + v("overbudget_count") +
           ",\"quantum_budget\":{\"budget_us\":1333.3,\"max_busy_us\":420.5}}";
  if (path == "/api/v1/system/get-diagnostics")
    return "{\"stats\":{\"total_errors\":" + v("total_errors") + ",\"total_anomalies\":" + v("total_anomalies") + "}}";
  // The receive time was read before waiting for the lock and the transmit time after it, so the
  // transmit time is never the earlier of the two.
  if (path == "/api/v1/diag/snapshot")
    return "{\"reachable\":true,\"box_rx_mono_ns\":" + std::to_string(rx_ns) + ",\"box_tx_mono_ns\":" +
           std::to_string(now) + ",\"export\":{\"diagnostics\":{\"total_errors\":" + v("total_errors") +
           ",\"total_anomalies\":" + v("total_anomalies") + "}}}";
  if (path == "/api/v1/system/get-glitch-diagnostics")
    return "{\"driver_xruns\":" + v("driver_xruns") + ",\"network_xruns\":0,\"dsp_over_budget\":" +
           v("dsp_over_budget") + ",\"clock_unlocked\":" + v("clock_unlocked") + ",\"dsp_glitches\":" +
           v("dsp_glitches") + ",\"nan_infs\":" + v("nan_infs") + "}";
  // The total and the two causes are separate counters, so they need not add up. The entries
  // member follows without a comma here, so any text it returns has to bring its own.
  if (path == "/api/v1/system/get-xrun-ledger")
    return "{\"total\":" + v("xruns") + ",\"by_cause\":{\"network_underrun\":" + v("network_underrun") +
           ",\"network_overflow\":" + v("network_overflow") + "}" +
           xrun_ledger_entries_member(scripted_.value("xruns", now), options_.xrun_entries, now) + "}";
  if (path == "/api/v1/system/get-clock-slip")
    return "{\"slip_wake_us\":{\"count\":" + v("clock_slips") + "},\"work_us\":{\"worst\":380.25}}";
  if (path == "/api/v1/system/get-pacing-status") return "{\"source_switches\":" + v("source_switches") + "}";
  // An empty string is the sign for an unknown path, which answer() turns into a 404; a known path
  // must therefore never return one.
  return {};
}

kel::emu::HttpAnswer MixerDiagnosticsRoutes::answer(const std::string& request) {
  const int64_t rx_ns = clock_.now_ns();
  const std::string path = request_path(request);
  kel::emu::HttpAnswer a;
  // The first fault listed for a path wins. It returns before document() runs, so a faulted
  // request steps no counters.
  for (const MixerRouteFault& f : options_.faults) {
    if (f.path != path) continue;
    if (f.kind == MixerRouteFault::Kind::kSilent) {
      // The bytes stay empty here; the flag alone tells the HTTP loop what to do.
      a.silent = true;
    } else if (f.kind == MixerRouteFault::Kind::kNotJson) {
      a.bytes = kel::emu::http_reply_bytes(200, "text/html", "<html><body>scripted</body></html>");
    } else {
      a.bytes = kel::emu::http_reply_bytes(f.status, "application/json", "{\"ok\":false,\"error\":\"scripted\"}");
    }
    return a;
  }
  const std::string body = document(path, rx_ns);
  a.bytes = body.empty() ? kel::emu::http_reply_bytes(404, "application/json", "{\"ok\":false,\"error\":\"not_found\"}")
                         : kel::emu::http_reply_bytes(200, "application/json", body);
  return a;
}

}  // namespace kel::mixeremu
