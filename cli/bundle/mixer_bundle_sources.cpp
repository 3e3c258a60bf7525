/*
 * Asks the mixer's HTTP server for its diagnostics and joins the replies into one JSON entry of
 * the bundle. A first request serves only to relate the server's clock to this process's steady
 * clock and may yield a clock anchor. After it each route is asked in turn, and one usable reply
 * is enough for an entry. With none, a skipped record takes the entry's place.
 */
#include "cli/bundle/mixer_bundle_sources.h"

#include <string_view>

#include "observation/clock_anchor.h"
#include "observation/json_readers.h"
#include "observation/mixer_diagnostics_summary.h"
#include "observation/driver_telemetry_document.h"
#include "common/text/json_escape.h"
#include "observation/mixer_server.h"

namespace kel::cli {
namespace {

// Applies to each request; the requests run one after another, so the clock request and eight
// routes can wait about 9 x 250 = 2250 ms in all.
constexpr int32_t kMixerTimeoutMs = 250;

struct MixerRoute {
  std::string_view path;
  size_t max_reply;
  const char* member;
};

// The position ties a route to its reply: bodies[i] belongs to kMixerRoutes[i] and appears under
// that member name.
constexpr std::array<MixerRoute, kMixerRouteCount> kMixerRoutes = {{
    {kel::driver::kMixerDashboardSnapshotPath, 65536, "dashboard"},
    {kel::driver::kMixerSystemStatsPath, 131072, "system_stats"},
    {kel::driver::kMixerDiagnosticsPath, 131072, "diagnostics"},
    {kel::driver::kMixerDiagSnapshotPath, 131072, "export_diagnostics"},
    {kel::driver::kMixerGlitchDiagnosticsPath, 65536, "glitch_diagnostics"},
    {kel::driver::kMixerXrunLedgerPath, 131072, "xrun_ledger"},
    {kel::driver::kMixerClockSlipPath, 65536, "clock_slip"},
    {kel::driver::kMixerPacingStatusPath, 65536, "pacing_status"},
}};

}  // namespace

// Lets through only what may stand as a JSON value, because mixer_diagnostics_text() pastes the
// body in without quoting it.
std::optional<std::string> mixer_route_body(const std::optional<kel::driver::HttpReply>& reply) {
  if (reply && reply->status == 200 && kel::driver::looks_like_json(reply->body)) return reply->body;
  return std::nullopt;
}

std::string mixer_diagnostics_text(uint16_t port, uint64_t captured_mono_ns, const std::string& captured_at_iso,
                                   const MixerRouteBodies& bodies) {
  std::string out = "{\n";
  out += "  \"reachable\": true,\n";
  out += "  \"host\": " + kel::driver::json_quote(std::string(kel::driver::kMixerServerHost)) + ",\n";
  out += "  \"port\": " + std::to_string(port) + ",\n";
  out += "  \"captured_mono_ns\": " + std::to_string(captured_mono_ns) + ",\n";
  out += "  \"captured_at_iso\": " + kel::driver::json_quote(captured_at_iso) + ",\n";
  for (size_t i = 0; i < kMixerRouteCount; ++i) {
    // A route without a usable reply appears as null, so the document has the same members each
    // time.
    out += std::string("  \"") + kMixerRoutes[i].member + "\": " + (bodies[i] ? *bodies[i] : std::string("null"));
    out += i + 1 < kMixerRouteCount ? ",\n" : "\n";
  }
  out += "}\n";
  return out;
}

void add_mixer_diagnostics(BundleCollection& c, const BundlePeers& peers_in) {
  const BundlePeers peers = resolved_bundle_peers(peers_in);
  const uint16_t port = kel::driver::mixer_http_port();
  const std::string host(kel::driver::kMixerServerHost);

  // The two readings must enclose the request and nothing else, since extra work between them
  // would widen the interval the server's receive and send times are set against.
  const uint64_t t0 = peers.steady_ns();
  const auto snapshot = peers.request("GET", host, port, kel::driver::kMixerDiagSnapshotPath, kMixerTimeoutMs, 131072);
  const uint64_t t1 = peers.steady_ns();
  kel::driver::measure::PeerClockReading reading;
  if (snapshot && snapshot->status == 200 && kel::driver::measure::read_mixer_clock_reply(snapshot->body, &reading)) {
    const std::optional<std::string> anchor = kel::driver::measure::clock_anchor_json(
        host + ":" + std::to_string(port), "kel-server", t0, t1, reading.rx_mono_ns, reading.tx_mono_ns, "");
    if (anchor) c.anchors.push_back(*anchor);
  }

  MixerRouteBodies bodies;
  bool any = false;
  for (size_t i = 0; i < kMixerRouteCount; ++i) {
    bodies[i] = mixer_route_body(
        peers.request("GET", host, port, kMixerRoutes[i].path, kMixerTimeoutMs, kMixerRoutes[i].max_reply));
    if (bodies[i]) any = true;
  }
  if (!any) {
    c.meta.skipped.push_back({"mixer_diagnostics.json", "kel_server_unreachable"});
    return;
  }
  const std::string text =
      mixer_diagnostics_text(port, peers.steady_ns(), kel::driver::iso_local_time_ms(peers.wall_ms()), bodies);
  // Taken before the folder check, so the build stamp reaches the manifest data even when there is
  // no folder to write the entry in.
  c.meta.mixer_build_stamp = kel::driver::summarize_mixer_diagnostics(text).build;
  if (c.temp_dir.empty()) return;
  const std::string path = c.temp_dir + "/kel_mixer_diag_" + c.timestamp + ".json";
  write_bundle_temp_file(c, path, text + "\n");
  add_bundle_source(c.sources, "mixer_diagnostics.json", path);
}

}  // namespace kel::cli
