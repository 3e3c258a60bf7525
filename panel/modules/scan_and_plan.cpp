/*
 * Builds one ScanResult in a fixed order: packages, box inventories, the mixer side, the marks in
 * box configurations and, last, the plans. Later steps read what earlier ones stored. The mixer
 * step sends the box versions on and skips schemas the packages already gave, the marks compare
 * box versions with the mixer's, and the plans compare each verified package with both sides.
 * Without a mixer root the mixer steps and the cross-node check are left out. read_mixer_store
 * runs just the store half of the mixer step.
 */
#include "panel/modules/scan_and_plan.h"

#include <filesystem>
#include <set>

#include "modules/module_store.h"
#include "modules/package_verifier.h"
#include "modules/semver.h"
#include "modules/version_range.h"
#include "panel/modules/box_commands.h"
#include "panel/modules/mixer_module_list.h"
#include "panel/modules/mixer_server_client.h"
#include "panel/modules/mixer_store_config.h"
#include "panel/modules/modules_state.h"
#include "panel/modules/public_config.h"
#include "panel/modules/settings_schema.h"
#include "panel/modules/volume_package_discovery.h"

namespace kel::driver::modules {
namespace {

using nlohmann::json;
namespace fs = std::filesystem;

constexpr char kVersionMismatch[] = "version_mismatch";

// Keeps the settings schema of a verified package, when it has one; a package without one (or with
// one that does not read) leaves the page to build the form from the current settings.
void take_schema(ScanResult& result, const std::string& path, const kel::modules::Package& package) {
  const kel::modules::Manifest& m = package.manifest;
  nlohmann::json schema;
  // The null error pointer drops the reason, because a missing schema does not fail the package.
  // Two packages with the same id and version share one key, so the one read last wins.
  if (read_settings_schema(path, package, schema, nullptr))
    result.settings_schemas[{m.id, m.version_text}] = std::move(schema);
}

void read_packages(ScanResult& result, const Platform& platform, const std::string& mount) {
  if (mount.empty()) return;
  const kel::modules::Limits limits{4096, 1073741824, 1048576};
  for (const VolumePackage& found : list_volume_packages(mount)) {
    PackageEntry entry;
    entry.file = found.name;
    entry.path = found.path;
    // Without a verifier the entry keeps ok false and is still listed with the reason; make_plans
    // then gives it "invalid" for each target.
    if (platform.verifier) {
      entry.ok = kel::modules::verify_package_file(entry.path, platform.verifier, limits, entry.package, &entry.error);
      if (entry.ok) take_schema(result, entry.path, entry.package);
    } else {
      entry.error = kNoVerifierText;
    }
    result.packages.push_back(std::move(entry));
  }
}

void send_peer_versions(const ScanResult& result, const Platform& platform) {
  json peers = json::object();
  for (const BoxInventory& box : result.boxes) {
    // A box that did not answer properly is left out, while one that answered but has no enabled
    // modules is sent with an empty object. The receiver can thus tell "unknown" from "nothing
    // there".
    if (box.state != "ok") continue;
    json versions = json::object();
    for (const auto& [id, m] : box.modules) {
      if (m.ok && m.enabled && !m.version.empty()) versions[id] = m.version;
    }
    peers[box.ip] = std::move(versions);
  }
  const std::string body = json{{"peers", std::move(peers)}}.dump(-1, ' ', false, json::error_handler_t::replace);
  // The hook replaces the request entirely. Neither way reports back: the scan goes on even when
  // the versions reach nobody.
  if (platform.push_peer_versions) {
    platform.push_peer_versions(body);
    return;
  }
  bool connected = false;
  int status = 0;
  std::string reply;
  mixer_server_request("POST", kMixerPeerVersionsPath, body, connected, status, reply);
}

bool same_folder(const std::string& a, const std::string& b) {
  std::error_code ea, eb;
  // weakly_canonical resolves links and dots and accepts a path whose tail does not exist, so two
  // spellings such as /srv/a/../m and /srv/m compare equal.
  const fs::path ca = fs::weakly_canonical(fs::path(a), ea);
  const fs::path cb = fs::weakly_canonical(fs::path(b), eb);
  if (ea || eb) return true;  // not comparable: the list stands
  return ca == cb;
}

// The mixer server's own list when it answers for our root; false to fall back to the store's.
bool take_mixer_list(ScanResult& result, const Platform& platform,
                     const std::vector<kel::modules::InstalledModule>& local) {
  std::string text;
  if (platform.list_mixer_modules) {
    if (!platform.list_mixer_modules(&text)) return false;
  } else {
    bool connected = false;
    int status = 0;
    if (!mixer_server_request("GET", kMixerModulesPath, "", connected, status, text) || status != 200) return false;
  }
  // With exceptions switched off, broken text parses to a discarded value. That is not an object,
  // so it takes the same way out as a wrong reply.
  const json reply = json::parse(text, nullptr, false);
  if (!reply.is_object()) return false;
  const auto ok = reply.find("ok");
  if (ok == reply.end() || !ok->is_boolean() || !ok->get<bool>()) return false;
  const auto modules = reply.find("modules");
  if (modules == reply.end() || !modules->is_array()) return false;
  const auto root = reply.find("modulesRoot");
  // Only a root that is named and differs turns the list down, since its versions would then
  // describe another store. A reply with no root, an empty one or one that is not a string is
  // accepted.
  if (root != reply.end() && root->is_string() && !root->get<std::string>().empty() &&
      !same_folder(root->get<std::string>(), platform.mixer_root)) {
    return false;
  }
  // The result is first touched here, after the last check, so a false return leaves nothing
  // behind for the store's list to mix with.
  result.mixer_reached = true;
  parse_mixer_modules(reply, local, result.mixer_modules, result.mixer_states);
  return true;
}

// The store's own list as the mixer's modules, each in the state the store gives it.
void take_store_list(ScanResult& result, const std::vector<kel::modules::InstalledModule>& local) {
  result.mixer_modules = local;
  for (const kel::modules::InstalledModule& m : local) {
    // An invalid module reads "invalid" even when it is also switched off.
    result.mixer_states[m.id] = !m.valid ? "invalid" : m.enabled ? "active" : "disabled";
  }
}

void take_store_configs(ScanResult& result, const kel::modules::ModuleStore& store) {
  for (const kel::modules::InstalledModule& m : result.mixer_modules) {
    std::string text;
    // The module list may come from the server while configurations come from the store, so an id
    // for which the store gives no configuration is skipped.
    if (!store.get_config(m.id, text, nullptr)) continue;
    // Text that does not parse becomes an empty object in public_config and is then not stored.
    json config = public_config(json::parse(text, nullptr, false));
    if (!config.empty()) result.mixer_configs[m.id] = std::move(config);
  }
}

// The settings schemas of the mixer's modules whose version no scanned package already gave.
void take_store_schemas(ScanResult& result, const kel::modules::StoreConfig& config) {
  if (!config.verifier) return;
  for (const kel::modules::InstalledModule& m : result.mixer_modules) {
    // The version is part of the key: a scanned package of 1.1.0 does not cover an installed
    // 1.0.0, whose schema is still read from the store.
    if (!m.valid || result.settings_schemas.count({m.id, m.version})) continue;
    const std::string path = config.root + "/" + m.id + "/current.kelmod";
    kel::modules::Package package;
    if (!kel::modules::verify_package_file(path, config.verifier, config.limits, package, nullptr)) continue;
    // The listed version and the store's current package can differ when the list came from the
    // server. A schema filed under the wrong version would give the page the wrong form, so both
    // id and version must match.
    if (package.manifest.id == m.id && package.manifest.version_text == m.version) take_schema(result, path, package);
  }
}

void read_mixer_side(ScanResult& result, const Platform& platform) {
  kel::modules::ModuleStore store(make_store_config(platform));
  // Read up front because both paths need it: parse_mixer_modules takes it beside the server's
  // reply, and the fallback uses it as the list itself.
  const std::vector<kel::modules::InstalledModule> local = store.list();
  // Sent before the list is requested, so that the server has been offered the current box
  // versions by the time it replies.
  send_peer_versions(result, platform);
  if (!take_mixer_list(result, platform, local)) take_store_list(result, local);
  take_store_configs(result, store);
  take_store_schemas(result, make_store_config(platform));
}

bool has_part_off_box(const kel::modules::Manifest& manifest) {
  for (const kel::modules::Part& p : manifest.parts) {
    if (p.node != kel::modules::Node::box) return true;
  }
  return false;
}

std::string disabled_reason_of(const json& raw_config) {
  if (!raw_config.is_object()) return {};
  const auto it = raw_config.find(kDisabledReasonKey);
  if (it == raw_config.end() || !it->is_string()) return {};  // a reason of another type reads as absent
  return it->get<std::string>();
}

// Marks box modules whose mixer counterpart is out of step, and unmarks them once it is in step.
void sync_box_configs(ScanResult& result, const Platform& platform) {
  std::map<std::string, std::string> mixer_index;
  for (const kel::modules::InstalledModule& m : result.mixer_modules) {
    // Invalid modules and those without a version stay out of the index and therefore count as
    // absent from the mixer.
    if (m.valid && !m.version.empty()) mixer_index[m.id] = m.version;
  }
  std::set<std::string> mixer_side_ids;
  for (const PackageEntry& e : result.packages) {
    if (e.ok && has_part_off_box(e.package.manifest)) mixer_side_ids.insert(e.package.manifest.id);
  }
  for (BoxInventory& box : result.boxes) {
    if (box.state != "ok") continue;
    for (auto& [id, m] : box.modules) {
      const bool expects = m.has_mixer_parts || mixer_side_ids.count(id) > 0;
      const auto it = mixer_index.find(id);
      const bool same = it != mixer_index.end() && it->second == m.version;
      // A module with a mixer counterpart needs the same version there; one without may also be
      // missing there. Box 1.2.0 against mixer 1.1.0 is out of step in both cases, while box 1.2.0
      // with no mixer entry is out of step only when a counterpart is expected.
      const bool consistent = expects ? same : (it == mixer_index.end() || same);
      const std::string reason = disabled_reason_of(m.raw_config);
      json updated;
      // Only this step's own mark is removed. Another reason stays while the versions agree, but a
      // mismatch overwrites it. When the mark already fits, nothing is pushed.
      if (consistent && reason == kVersionMismatch) {
        updated = m.raw_config;
        updated.erase(kDisabledReasonKey);
      } else if (!consistent && reason != kVersionMismatch) {
        // The raw configuration is the base because the push sends a whole configuration: starting
        // from the public copy would lose the user's switch-off mark.
        updated = m.raw_config.is_object() ? m.raw_config : json::object();
        updated[kDisabledReasonKey] = kVersionMismatch;
      } else {
        continue;
      }
      // The inventory takes the new configuration only after a successful push, so it does not
      // show a mark that the box did not take.
      if (push_peer_config(platform, box.ip, id, updated)) m.raw_config = std::move(updated);
    }
  }
}

std::map<std::string, std::string> box_versions(const BoxInventory& box) {
  std::map<std::string, std::string> v;
  for (const auto& [id, m] : box.modules) v[id] = m.version;
  return v;
}

bool installs_or_same(const std::string& outcome) { return outcome == "install" || outcome == "same"; }

// Holds back installs that would leave the mixer and a box on different versions. It works out the
// version each side would end up with, so both kinds of plan must be filled in before it runs.
void cross_node_check(PackageEntry& entry, const ScanResult& result, const Platform& platform,
                      const std::map<std::string, std::string>& mixer_versions) {
  const kel::modules::Manifest& manifest = entry.package.manifest;
  // A package without parts for this machine has no mixer version to match, so its box plans
  // stand.
  if (kel::modules::parts_for(manifest, kLocalNodes, platform.platform).empty()) return;
  const std::string& version = manifest.version_text;
  std::string mixer_result;
  if (installs_or_same(entry.plan["mixer"])) {
    // "install" and "same" both end at the package's version; with another outcome the mixer keeps
    // what it has, or stays empty when the module is not there.
    mixer_result = version;
  } else {
    const auto it = mixer_versions.find(manifest.id);
    if (it != mixer_versions.end()) mixer_result = it->second;
  }
  bool box_differs = false;
  for (const BoxInventory& box : result.boxes) {
    if (box.state != "ok") continue;
    if (kel::modules::parts_for(manifest, {kel::modules::Node::box}, box.platform).empty()) continue;
    std::string& plan = entry.plan[box.ip];
    std::string box_result;
    if (installs_or_same(plan)) {
      box_result = version;
    } else {
      const auto it = box.modules.find(manifest.id);
      if (it != box.modules.end()) box_result = it->second.version;
    }
    box_differs = box_differs || box_result != version;
    // With package 2.0.0 and a mixer that is "incompatible" and holds 1.0.0, a box planned
    // "install" becomes "version_mismatch", while a box already on 2.0.0 keeps "same".
    if (plan == "install" && mixer_result != version) plan = kVersionMismatch;
  }
  // One ready box with parts in this package that would not reach its version is enough: if it
  // holds 3.0.0, installing 2.0.0 on the mixer is held back. This cannot meet the rewrite of box
  // plans, which needs a mixer that does not reach the version.
  if (entry.plan["mixer"] == "install" && box_differs) entry.plan["mixer"] = kVersionMismatch;
}

void make_plans(ScanResult& result, const Platform& platform) {
  std::map<std::string, std::string> mixer_versions;
  for (const kel::modules::InstalledModule& m : result.mixer_modules) mixer_versions[m.id] = m.version;
  for (PackageEntry& entry : result.packages) {
    if (!entry.ok) {
      entry.plan["mixer"] = "invalid";
      for (const BoxInventory& box : result.boxes) entry.plan[box.ip] = "invalid";
      continue;
    }
    if (result.mixer_enabled) {
      plan_install(entry.plan["mixer"], entry.package.manifest, kLocalNodes, platform.platform,
                   kel::modules::kSdkVersion, mixer_versions);
    } else {
      entry.plan["mixer"] = "unsupported";
    }
    for (const BoxInventory& box : result.boxes) {
      if (box.state != "ok") {
        // The box's state word stands in for an outcome, so the page can tell why there is no
        // plan.
        entry.plan[box.ip] = box.state;
      } else {
        plan_install(entry.plan[box.ip], entry.package.manifest, {kel::modules::Node::box}, box.platform, box.sdk,
                     box_versions(box));
      }
    }
    if (result.mixer_enabled) cross_node_check(entry, result, platform, mixer_versions);
  }
}

}  // namespace

void plan_install(std::string& outcome, const kel::modules::Manifest& manifest,
                  const std::vector<kel::modules::Node>& nodes, const std::string& platform,
                  const std::string& sdk, const std::map<std::string, std::string>& installed) {
  // The order of the checks decides the word: a target without matching parts reads "nothing" even
  // when its SDK would not fit.
  if (kel::modules::parts_for(manifest, nodes, platform).empty()) {
    outcome = "nothing";
    return;
  }
  kel::modules::SemVer sdk_version;
  // An SDK text that does not parse counts as incompatible, so a target of unknown SDK gets no
  // install.
  if (!kel::modules::parse_semver(sdk, sdk_version) || !kel::modules::version_satisfies(sdk_version, manifest.sdk)) {
    outcome = "incompatible";
    return;
  }
  const auto it = installed.find(manifest.id);
  kel::modules::SemVer have;
  // An installed version that does not parse is treated as not installed, which lets the package
  // replace it.
  if (it == installed.end() || !kel::modules::parse_semver(it->second, have)) {
    outcome = "install";
    return;
  }
  const int order = kel::modules::compare(manifest.version, have);
  // The package is compared with what is installed: 1.2.0 over 1.3.0 gives a negative order and
  // "newer_installed", over 1.1.0 it gives "install".
  outcome = order == 0 ? "same" : order < 0 ? "newer_installed" : "install";
}

void read_mixer_store(ScanResult& result, const Platform& platform) {
  if (platform.mixer_root.empty()) return;
  kel::modules::ModuleStore store(make_store_config(platform));
  // The result is not cleared first: the module list is replaced, but states, configurations and
  // schemas are added to those present. mixer_enabled and mixer_reached stay as the caller left
  // them.
  take_store_list(result, store.list());
  take_store_configs(result, store);
  take_store_schemas(result, make_store_config(platform));
}

void scan_and_plan(ScanResult& result, const Platform& platform, const std::string& mount) {
  result = ScanResult{};
  set_stage("scan_read");
  read_packages(result, platform, mount);
  set_stage("scan_boxes");
  if (platform.box_ips) {
    for (const std::string& ip : platform.box_ips()) result.boxes.push_back(query_box_modules(platform, ip));
  }
  result.mixer_enabled = !platform.mixer_root.empty();
  if (result.mixer_enabled) {
    read_mixer_side(result, platform);
    sync_box_configs(result, platform);
  }
  make_plans(result, platform);
}

}  // namespace kel::driver::modules
