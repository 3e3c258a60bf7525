// links: kel_cli_bundle
// Feeds arbitrary bytes as the replies a bundle takes from a box (logs and telemetry, a passport)
// and from the mixer server (its diagnostic routes), through what the bundle makes of them before
// it stores them. The first byte says which box replies came and which replies had status 200;
// the rest is the logs body, then after the first NUL byte the telemetry body (the same text when
// there is none); the mixer routes take the two bodies in turn. Checks: the box's report always
// names a node the store can use as one safe path component, is an on-demand report without its
// own timestamp, and counts as answered exactly when a request got a 200 reply; the telemetry
// gives the sysinfo (in place of the one the logs' report carried) and the build stamp only when
// it answered; a route body is kept only from a 200 reply that looks like JSON, and the document
// built from the kept bodies is itself JSON.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include "cli/bundle/mixer_bundle_sources.h"
#include "cli/bundle/stagebox_bundle_sources.h"
#include "cli/commands/stagebox_report.h"
#include "cli/commands/stagebox_report_store.h"
#include "observation/json_readers.h"
#include "observation/mixer_diagnostics_summary.h"

namespace {

using kel::driver::HttpReply;

std::optional<HttpReply> reply(bool ok, std::string_view body) { return HttpReply{ok ? 200 : 503, std::string(body)}; }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const uint8_t flags = data[0];
  const std::string_view rest(reinterpret_cast<const char*>(data + 1), size - 1);
  const size_t cut = rest.find('\0');
  const std::string_view logs_body = rest.substr(0, cut);
  const std::string_view telemetry_body = cut == std::string_view::npos ? rest : rest.substr(cut + 1);
  const bool logs_ok = flags & 1;
  const bool telemetry_ok = flags & 2;

  const std::string ip = "10.0.0.9";
  const std::optional<HttpReply> logs = (flags & 4) ? std::nullopt : reply(logs_ok, logs_body);
  const std::optional<HttpReply> telemetry = (flags & 8) ? std::nullopt : reply(telemetry_ok, telemetry_body);
  const bool logs_answered = logs && logs_ok;
  const bool telemetry_answered = telemetry && telemetry_ok;
  const kel::cli::BundleBoxReplies box = kel::cli::bundle_box_replies(ip, logs, telemetry);
  if (box.answered != (logs_answered || telemetry_answered)) std::abort();
  if (box.report.node_id.empty() || box.report.node_id == "stagebox") std::abort();
  if (!logs_answered && box.report.node_id != "stagebox-" + ip) std::abort();
  if (box.report.event_type != "ondemand" || !box.report.timestamp.empty()) std::abort();
  // Without telemetry the sysinfo is the one the logs' report carried, if any.
  const std::optional<kel::cli::StageboxReport> from_logs =
      logs_answered ? kel::cli::parse_stagebox_report(logs_body) : std::nullopt;
  const std::string_view sysinfo = telemetry_answered ? telemetry_body
                                   : from_logs        ? std::string_view(from_logs->sysinfo)
                                                      : std::string_view();
  if (box.report.sysinfo != sysinfo) std::abort();
  if (box.build_stamp != (telemetry_answered ? kel::cli::reply_build_stamp(std::string(telemetry_body)) : ""))
    std::abort();
  const std::string node = kel::cli::sanitize_store_name(box.report.node_id, "unknown_node");
  if (node.empty() || node.front() == '.' || node.find('/') != std::string::npos ||
      node.find('\\') != std::string::npos)
    std::abort();
  (void)kel::cli::reply_build_stamp(std::string(logs_body));  // a passport's body

  kel::cli::MixerRouteBodies bodies;
  bool any = false;
  for (size_t i = 0; i < kel::cli::kMixerRouteCount; ++i) {
    const std::string_view body = i % 2 == 0 ? logs_body : telemetry_body;
    const bool ok = (flags >> (4 + i % 4)) & 1;
    bodies[i] = kel::cli::mixer_route_body(reply(ok, body));
    if (bodies[i] && (!ok || *bodies[i] != body || !kel::driver::looks_like_json(*bodies[i]))) std::abort();
    if (ok && !bodies[i] && kel::driver::looks_like_json(body)) std::abort();
    any = any || bodies[i].has_value();
  }
  if (!any) return 0;
  const std::string text = kel::cli::mixer_diagnostics_text(8080, 123456789, "2026-01-01T00:00:00.000+00:00", bodies);
  if (!kel::driver::looks_like_json(text)) std::abort();
  (void)kel::driver::summarize_mixer_diagnostics(text);
  return 0;
}
