#include "panel/modules/status_document.h"

#include <map>
#include <set>

#include "modules/semver.h"
#include "panel/modules/modules_state.h"

namespace kel::driver::modules {
namespace {

using nlohmann::json;
using kel::modules::InstalledModule;

constexpr char kVersionMismatch[] = "version_mismatch";

json package_json(const PackageEntry& entry) {
  json out = {{"file", entry.file}, {"ok", entry.ok}, {"error", entry.error}, {"plan", entry.plan}};
  if (!entry.ok) return out;
  const kel::modules::Manifest& m = entry.package.manifest;
  out["id"] = m.id;
  out["version"] = m.version_text;
  out["name"] = m.name;
  out["sdk"] = m.sdk;
  out["signer"] = entry.package.signer;
  if (!m.default_mode.empty()) out["default_mode"] = m.default_mode;
  if (!m.modes.empty()) out["modes"] = modes_json(m.modes);
  json parts = json::array();
  for (const kel::modules::Part& p : m.parts) {
    json part = {{"node", kel::modules::node_name(p.node)}, {"kind", kel::modules::kind_name(p.kind)}};
    if (!p.platform.empty()) part["platform"] = p.platform;
    parts.push_back(std::move(part));
  }
  out["parts"] = std::move(parts);
  return out;
}

// What both module rules look at.
struct Lookups {
  std::set<std::string> mixer_side_ids;                  // ok packages with a part off the box
  std::map<std::string, const InstalledModule*> mixer;   // valid, versioned mixer modules by id
  bool any_box_ready = false;
};

Lookups gather(const ScanResult& scan) {
  Lookups l;
  for (const PackageEntry& e : scan.packages) {
    if (!e.ok) continue;
    for (const kel::modules::Part& p : e.package.manifest.parts) {
      if (p.node != kel::modules::Node::box) l.mixer_side_ids.insert(e.package.manifest.id);
    }
  }
  for (const InstalledModule& m : scan.mixer_modules) {
    if (m.valid && !m.version.empty()) l.mixer[m.id] = &m;
  }
  for (const BoxInventory& b : scan.boxes) l.any_box_ready = l.any_box_ready || b.state == "ok";
  return l;
}

json box_module_json(const std::string& id, const BoxModule& m, const BoxInventory& box, const ScanResult& scan,
                     const Lookups& l) {
  bool passed = true;
  if (m.ok && scan.mixer_enabled && box.state == "ok") {
    const bool needs_mixer = m.has_mixer_parts || l.mixer_side_ids.count(id) > 0;
    const auto it = l.mixer.find(id);
    const bool same = it != l.mixer.end() && it->second->version == m.version;
    passed = needs_mixer ? same : (it == l.mixer.end() || same);
  }
  std::string state, reason;
  if (!m.ok) {
    state = "invalid";
    reason = m.reason;
  } else if (!m.enabled) {
    state = "disabled";
    reason = "disabled_by_user";
  } else {
    state = passed ? "active" : "inactive";
    reason = passed ? m.reason : kVersionMismatch;
  }
  json out = {{"id", id},           {"version", m.version}, {"previous_version", m.previous_version},
              {"ok", m.ok},         {"enabled", m.enabled}, {"consistent", passed},
              {"state", state}};
  if (!reason.empty()) out["reason"] = reason;
  if (passed && !m.reason_code.empty()) out["reason_code"] = m.reason_code;
  if (!m.name.empty()) out["name"] = m.name;
  if (!m.default_mode.empty()) out["default_mode"] = m.default_mode;
  if (m.modes.is_array() && !m.modes.empty()) out["modes"] = m.modes;
  if (m.runtime.is_array()) out["runtime"] = m.runtime;
  if (m.config.is_object() && !m.config.empty()) out["config"] = m.config;
  return out;
}

json mixer_module_json(const InstalledModule& m, const ScanResult& scan, const Lookups& l) {
  const auto known = scan.mixer_states.find(m.id);
  std::string state = known != scan.mixer_states.end() ? known->second
                      : !m.valid                       ? "invalid"
                      : !m.enabled                     ? "disabled"
                                                       : "active";
  std::string reason = m.error;
  bool passed = true;
  if (m.valid && !m.enabled) {
    state = "disabled";
    reason = "disabled_by_user";
  } else if (m.valid && !m.version.empty()) {
    const bool both = m.has_box_parts && m.has_mixer_parts;
    if (both && !l.any_box_ready) passed = false;
    for (const BoxInventory& b : scan.boxes) {
      if (b.state != "ok") continue;
      const auto it = b.modules.find(m.id);
      if (it != b.modules.end()) {
        if (!(it->second.ok && it->second.version == m.version)) passed = false;
      } else if (both) {
        passed = false;
      }
    }
    if (!passed) {
      state = "inactive";
      reason = kVersionMismatch;
    }
  }
  json out = {{"id", m.id},       {"version", m.version}, {"previous_version", m.previous_version},
              {"ok", m.valid},    {"enabled", m.enabled}, {"consistent", passed},
              {"state", state},   {"reason", reason}};
  if (!m.reason_code.empty() && reason == m.error) out["reason_code"] = m.reason_code;
  if (!m.name.empty()) out["name"] = m.name;
  if (!m.default_mode.empty()) out["default_mode"] = m.default_mode;
  if (!m.modes.empty()) out["modes"] = modes_json(m.modes);
  const auto config = scan.mixer_configs.find(m.id);
  if (config != scan.mixer_configs.end()) out["config"] = config->second;
  return out;
}

}  // namespace

json modes_json(const std::vector<kel::modules::Mode>& modes) {
  json out = json::array();
  for (const kel::modules::Mode& m : modes) out.push_back({{"id", m.id}, {"label", m.label}});
  return out;
}

std::string build_status_json() {
  ModulesState& s = modules_state();
  std::lock_guard<std::mutex> guard(s.lock);
  const ScanResult& scan = s.scan;
  const Lookups lookups = gather(scan);

  json packages = json::array();
  for (const PackageEntry& e : scan.packages) packages.push_back(package_json(e));
  json boxes = json::array();
  for (const BoxInventory& b : scan.boxes) {
    json modules = json::array();
    for (const auto& [id, m] : b.modules) modules.push_back(box_module_json(id, m, b, scan, lookups));
    boxes.push_back({{"ip", b.ip},
                     {"state", b.state},
                     {"detail", b.detail},
                     {"sdk", b.sdk},
                     {"platform", b.platform},
                     {"modules", std::move(modules)}});
  }
  json mixer_modules = json::array();
  for (const InstalledModule& m : scan.mixer_modules) mixer_modules.push_back(mixer_module_json(m, scan, lookups));

  const json doc = {
      {"ok", true},
      {"job",
       {{"running", s.job.running}, {"kind", s.job.kind}, {"stage", s.job.stage}, {"error", s.job.error},
        {"message", s.job.message}}},
      {"mount", s.mount},
      {"packages", std::move(packages)},
      {"boxes", std::move(boxes)},
      {"mixer",
       {{"enabled", scan.mixer_enabled},
        {"sdk", kel::modules::kSdkVersion},
        {"platform", s.platform.platform},
        {"modules", std::move(mixer_modules)}}},
      {"results", s.results},
  };
  return doc.dump(-1, ' ', false, json::error_handler_t::replace);
}

}  // namespace kel::driver::modules
