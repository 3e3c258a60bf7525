/*
 * Asks the local mixer server's routes one after another and joins the usable replies into a
 * single JSON text. A route that fails does not stop the others; its member is written as null.
 * Times are read after the last request, so they mark the end of the gathering.
 */
#include "panel/diagnostics/mixer_server_snapshot.h"

#include <chrono>
#include <optional>

#include "observation/json_readers.h"
#include "observation/driver_telemetry_document.h"
#include "observation/mixer_server.h"

namespace kel::driver::measure {
namespace {

struct MixerRoute {
  std::string_view path;
  size_t max_reply;
  const char* member;
};

// The member names are the ones summarize_mixer_diagnostics looks up, so renaming one here
// silently drops its section there. The order is that of the requests and of the members.
constexpr MixerRoute kRoutes[] = {
    {kMixerDashboardSnapshotPath, 65536, "dashboard"},
    {kMixerSystemStatsPath, 131072, "system_stats"},
    {kMixerDiagnosticsPath, 131072, "diagnostics"},
    {kMixerDiagSnapshotPath, 131072, "export_diagnostics"},
    {kMixerGlitchDiagnosticsPath, 65536, "glitch_diagnostics"},
    {kMixerXrunLedgerPath, 131072, "xrun_ledger"},
    {kMixerClockSlipPath, 65536, "clock_slip"},
    {kMixerPacingStatusPath, 65536, "pacing_status"},
};
// The limit applies to each request; eight that all use it up take 2 s.
constexpr int32_t kMixerTimeoutMs = 250;

int64_t system_wall_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

}  // namespace

std::string mixer_server_snapshot(const MixerSnapshotInputs& inputs) {
  const PeerRequestFn request = inputs.request ? inputs.request : default_peer_request();
  const uint16_t port = inputs.port != 0 ? inputs.port : mixer_http_port();
  const std::string host(kMixerServerHost);
  std::optional<std::string> bodies[std::size(kRoutes)];
  bool any = false;
  for (size_t i = 0; i < std::size(kRoutes); ++i) {
    std::optional<HttpReply> reply = request("GET", host, port, kRoutes[i].path, kMixerTimeoutMs, kRoutes[i].max_reply);
    // Bodies are spliced in unparsed, so something like an HTML error page would make the whole
    // document unreadable.
    if (reply && reply->status == 200 && looks_like_json(reply->body)) {
      bodies[i] = std::move(reply->body);
      any = true;
    }
  }
  if (!any) return {};
  const uint64_t mono = inputs.steady_ns ? inputs.steady_ns() : steady_now_ns();
  const int64_t wall = inputs.wall_ms ? inputs.wall_ms() : system_wall_ms();
  std::string out = "{\n  \"reachable\": true,\n  \"host\": " + json_quote(host) +
                    ",\n  \"port\": " + std::to_string(port) + ",\n  \"captured_mono_ns\": " + std::to_string(mono) +
                    ",\n  \"captured_at_iso\": " + json_quote(iso_local_time_ms(wall));
  for (size_t i = 0; i < std::size(kRoutes); ++i)
    out += std::string(",\n  \"") + kRoutes[i].member + "\": " + (bodies[i] ? *bodies[i] : std::string("null"));
  return out + "\n}\n";
}

std::string mixer_server_snapshot() { return mixer_server_snapshot(MixerSnapshotInputs{}); }

}  // namespace kel::driver::measure
