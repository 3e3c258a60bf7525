/*
 * Gathers the state of driver, host, mixer server and boxes into report.preflight before the
 * self-test sends its test streams. run_preflight settles the driver's build first, because
 * check_box compares each box's stamp with it, then fetches the targets and asks them one after
 * another. pre.ok is only ever cleared here, so one failing item is enough to fail the stage. The
 * targets and the snapshot are handed on, so the later stages work from the same list and the same
 * reading.
 */
#include "panel/diagnostics/selftest_preflight.h"

#include <arpa/inet.h>

#include <filesystem>

#include <nlohmann/json.hpp>

#include "common/build/build_stamp.h"
#include "observation/json_readers.h"
#include "observation/mixer_diagnostics_summary.h"
#include "panel/diagnostics/selftest_telemetry.h"
#include "observation/box_http_client.h"
#include "observation/driver_log_locator.h"
#include "observation/route_interface_binding.h"

namespace kel::driver::selftest {
namespace {

struct BoxRequest {
  const char* path;
  int32_t timeout_ms;
  size_t cap;
};
constexpr BoxRequest kTelemetry{"/api/v1/telemetry", 1200, 65536};
constexpr BoxRequest kDiag{"/api/v1/diag", 1500, 131072};
constexpr BoxRequest kMixer{"/api/v1/mixer", 1500, 65536};

// The hook's text when the hook is set (asked whatever the online state), else the GET when the
// box may be asked; no value for no reply, a status other than 200 or an empty text.
std::optional<std::string> box_text(const BoxFetchHook& hook, const BoxTarget& target, const BoxRequest& request,
                                    bool may_ask) {
  std::optional<std::string> text;
  if (hook) {
    text = hook(target, target.port);
  } else if (may_ask) {
    std::optional<HttpReply> reply =
        http_request("GET", target.ip, target.port, request.path, request.timeout_ms, "", request.cap);
    if (reply && reply->status == 200) text = std::move(reply->body);
  }
  // An empty text counts as no answer, so it can't mark a box as online.
  if (text && text->empty()) text.reset();
  return text;
}

// An answer from any of the three sources marks the box online. The GETs for diag and mixer are
// sent only once an earlier source has answered, so a silent box costs one telemetry timeout of
// 1200 ms rather than three; hooks are asked regardless. A box without a local address is not
// asked at all and stays offline.
PreflightBoxResult check_box(const SelfTestConfig& config, const BoxTarget& target, const std::string& driver_build) {
  PreflightBoxResult box;
  box.ip = target.ip;
  box.node = target.name;
  box.no_local_address = target.no_local_address;
  if (!target.no_local_address) {
    if (std::optional<std::string> text = box_text(config.fetch_telemetry, target, kTelemetry, true)) {
      const nlohmann::json t = parse_json_object_or_empty(*text);
      box.online = true;
      box.build_stamp = json_member_string_or(t, "build_stamp", "");
      // A box that reports no stamp passes as a match; only a differing stamp fails.
      box.build_match = box.build_stamp.empty() || box.build_stamp == driver_build;
      box.alsa_xruns = json_member_uint_or(t, "alsa_xruns_in_run", 0);
      // The count for the run wins whenever it is present, even at 0. Without it the total stands
      // in, but a total of 1 is ignored: 1 leaves 0, 3 gives 3.
      if (box.alsa_xruns == 0 && !t.contains("alsa_xruns_in_run")) {
        const uint64_t total = json_member_uint_or(t, "alsa_xruns", 0);
        if (total > 1) box.alsa_xruns = total;
      }
      box.playback_xruns = json_member_uint_or(t, "playback_xruns", 0);
    }
    if (std::optional<std::string> text = box_text(config.fetch_diag, target, kDiag, box.online)) {
      const nlohmann::json d = parse_json_object_or_empty(*text);
      box.online = true;
      box.diag_anomalies = json_member_string_list(d, "anomalies");
      auto runtime = d.find("alsa_runtime");
      if (runtime != d.end() && runtime->is_object()) {
        // Diag is read after telemetry, so a count given here replaces the telemetry's, while a
        // missing one leaves it as it was.
        if (runtime->contains("xruns_in_run")) box.alsa_xruns = json_member_uint_or(*runtime, "xruns_in_run", 0);
        if (runtime->contains("playback_xruns"))
          box.playback_xruns = json_member_uint_or(*runtime, "playback_xruns", box.playback_xruns);
      }
    }
    if (std::optional<std::string> text = box_text(config.fetch_mixer, target, kMixer, box.online)) {
      const nlohmann::json m = parse_json_object_or_empty(*text);
      box.online = true;
      box.mixer_backend = json_member_string_or(m, "backend", "");
      auto manager = m.find("manager");
      // The manager's backend_kind is only a fallback for a missing or empty top-level backend.
      if (box.mixer_backend.empty() && manager != m.end() && manager->is_object())
        box.mixer_backend = json_member_string_or(*manager, "backend_kind", "");
      box.mixer_reachable = json_member_bool_or(m, "reachable", true);
      box.mixer_anomalies = json_member_string_list(m, "anomalies");
    }
  }
  return box;
}

// The backend and mixer_reachable are recorded for the report but don't decide whether the box
// passes.
bool box_ok(const PreflightBoxResult& b) {
  return b.online && b.build_match && b.alsa_xruns == 0 && b.playback_xruns == 0 && b.diag_anomalies.empty() &&
         b.mixer_anomalies.empty();
}

}  // namespace

std::vector<BoxTarget> default_box_targets(const std::vector<BeaconPeer>& boxes,
                                           const std::vector<net::Ipv4InterfaceAddress>& interfaces) {
  std::vector<BoxTarget> targets;
  for (const BeaconPeer& peer : boxes) {
    BoxTarget t;
    t.ip = peer.ip;
    t.name = peer.name;
    t.port = 5106;
    const std::optional<uint32_t> address = parse_ipv4_literal(peer.ip);
    const bool local_or_unknown =
        !address || *address == 0 || (ntohl(*address) >> 24) == 127;
    t.no_local_address = !local_or_unknown && !choose_route_interface(interfaces, *address);
    targets.push_back(std::move(t));
  }
  return targets;
}

bool telemetry_is_fresh(uint64_t wall_ms, int64_t now_ms) {
  // A stamp beyond the signed range turns negative here and counts as stale.
  const int64_t stamp = static_cast<int64_t>(wall_ms);
  if (stamp == 0) return true;
  if (stamp < 0) return false;
  // A stamp in the future gives a negative age and so passes; an age of 4999 ms passes and 5000
  // does not.
  return now_ms - stamp < 5000;
}

PreflightOutcome run_preflight(const SelfTestConfig& config, SelfTestReport& report,
                               const std::function<bool()>& cancelled, int64_t now_ms) {
  SelfTestPreflight& pre = report.preflight;
  PreflightOutcome out;
  pre.panel_build_stamp = kBuildStamp;
  // The panel's own stamp stands in for the driver's until a snapshot names another one.
  pre.driver_build_stamp = kBuildStamp;

  pre.log_path = config.driver_log_path.empty() ? find_driver_log() : config.driver_log_path;
  std::error_code ec;
  // symlink_status doesn't follow the link, so a log path that is a dangling link still counts as
  // found. The error code keeps a failed lookup from throwing.
  pre.log_found = !pre.log_path.empty() && std::filesystem::exists(std::filesystem::symlink_status(pre.log_path, ec));

  out.snapshot = take_telemetry_snapshot(config);
  if (out.snapshot) {
    const TelemetrySnapshot& s = *out.snapshot;
    pre.shm_present = true;
    pre.shm_pid = s.writer_pid;
    // An active flag on a stale page is ignored, so a page that is no longer updated can't block
    // the test.
    pre.shm_io_active = s.io_active != 0 && telemetry_is_fresh(s.wall_ms, now_ms);
    if (pre.shm_io_active) {
      pre.ok = false;
      // The preflight still goes on to the audit and the boxes; it is run_selftest that reads this
      // flag and skips the later stages.
      pre.aborted_audio_active = true;
    }
    const std::string build = snapshot_text(s.build_stamp, sizeof s.build_stamp);
    if (!build.empty()) pre.driver_build_stamp = build;
  }

  if (config.box_targets) out.targets = config.box_targets();

  std::string audit_box;
  if (!out.targets.empty())
    audit_box = out.targets.front().ip;
  else if (out.snapshot)
    audit_box = snapshot_text(out.snapshot->stagebox_ip, sizeof out.snapshot->stagebox_ip);
  pre.host_os_audit = config.host_audit ? config.host_audit() : collect_host_os_audit(audit_box);

  if (config.mixer_snapshot) {
    std::optional<std::string> text = config.mixer_snapshot();
    if (text && !text->empty()) {
      const MixerDiagnosticsSummary summary = summarize_mixer_diagnostics(*text);
      pre.mixer_server_reachable = summary.reachable;
      pre.mixer_server_xruns = summary.xruns;
      pre.mixer_server_reasons = summary.reasons;
    }
  }

  for (const BoxTarget& target : out.targets) {
    // Cancelling leaves pre.boxes shorter than the targets, though entry i still belongs to target
    // i.
    if (cancelled && cancelled()) break;
    PreflightBoxResult box = check_box(config, target, pre.driver_build_stamp);
    if (!box_ok(box)) pre.ok = false;
    pre.boxes.push_back(std::move(box));
  }
  // Mixer server trouble counts only when its summary says the server is reachable.
  if (pre.mixer_server_reachable && (pre.mixer_server_xruns != 0 || !pre.mixer_server_reasons.empty())) pre.ok = false;
  return out;
}

}  // namespace kel::driver::selftest
