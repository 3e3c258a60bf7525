/*
 * Writes the module manager's state as one compact JSON text. gather first indexes the scan, then
 * the module writers use those lookups to settle each module's state and reason while the text
 * grows. Scan, job and results are read under a single hold of the state's lock, so they fit
 * together. Writer places commas and escapes texts but neither sorts nor checks nesting: callers
 * must write members in name order and match each open with its close.
 */
#include "panel/modules/status_document.h"

#include <cstdio>
#include <functional>
#include <map>
#include <set>
#include <utility>

#include "modules/semver.h"
#include "panel/modules/modules_state.h"
#include "platform/utf8_sequence.h"

namespace kel::driver::modules {
namespace {

using nlohmann::json;
using kel::modules::InstalledModule;

constexpr char kVersionMismatch[] = "version_mismatch";
// The UTF-8 bytes of U+FFFD, the replacement character.
constexpr char kReplacement[] = "\xEF\xBF\xBD";

// The document is written straight into one text, members in byte order of their names, in the
// form nlohmann::json::dump gives (compact, UTF-8 unescaped, broken UTF-8 replaced); building a
// json tree first would cost several times the writing.
class Writer {
 public:
  std::string& text() { return out_; }

  // Puts no comma in front, so it may only follow a key; as a bare array element it would run into
  // its neighbour.
  void string(const std::string& s) {
    out_ += '"';
    const size_t n = s.size();
    for (size_t i = 0; i < n;) {
      const unsigned char c = static_cast<unsigned char>(s[i]);
      if (c >= 0x80) {
        size_t full = 1;
        const size_t good = platform::utf8_sequence_prefix(s.data(), n, i, &full);
        // Only a complete sequence of two or more bytes is copied. A broken one becomes a single
        // replacement character for its whole valid prefix, so two good bytes of a three-byte
        // sequence give one mark, not two. Moving on by at least one byte keeps the loop from
        // standing still.
        if (good == full && good > 1) {
          out_.append(s, i, good);
          i += good;
        } else {
          out_ += kReplacement;
          i += good > 0 ? good : 1;
        }
        continue;
      }
      switch (c) {
        case '"': out_ += "\\\""; break;
        case '\\': out_ += "\\\\"; break;
        case '\b': out_ += "\\b"; break;
        case '\f': out_ += "\\f"; break;
        case '\n': out_ += "\\n"; break;
        case '\r': out_ += "\\r"; break;
        case '\t': out_ += "\\t"; break;
        default:
          if (c < 0x20) {
            char buf[8];
            std::snprintf(buf, sizeof(buf), "\\u%04x", c);
            out_ += buf;
          } else {
            out_ += static_cast<char>(c);
          }
      }
      ++i;
    }
    out_ += '"';
    first_ = false;
  }
  // Opens a member: a comma unless it is the first of its object, the name and a colon.
  void key(const char* name) {
    separate();
    out_ += '"';
    // Written without escaping, so only names that need none may be passed; names taken from data
    // go through the other overload.
    out_ += name;
    out_ += "\":";
    first_ = true;  // the value that follows needs no comma
  }
  // Opens a member whose name is a text of the data.
  void key(const std::string& name) {
    separate();
    string(name);
    out_ += ':';
    // string() has just cleared the flag, so it is set again; otherwise an object opened as the
    // value would get a comma after the colon.
    first_ = true;
  }
  void member(const char* name, const std::string& value) {
    key(name);
    string(value);
    first_ = false;
  }
  // A char pointer or array given as the value would land here, because pointer to bool beats the
  // conversion to std::string, and would come out as true. Such texts must be wrapped in
  // std::string first.
  void member(const char* name, bool value) {
    key(name);
    out_ += value ? "true" : "false";
    first_ = false;
  }
  void member(const char* name, const json& value) {
    key(name);
    out_ += value.dump(-1, ' ', false, json::error_handler_t::replace);
    first_ = false;
  }
  // Serves both after a key, where the flag is set and no comma comes, and between array elements,
  // where one does.
  void open(char bracket) {
    separate();
    out_ += bracket;
    first_ = true;
  }
  void close(char bracket) {
    out_ += bracket;
    // One flag is enough for any depth: after a close the enclosing object or array has at least
    // one element, so what follows needs a comma. Two empty objects in an array thus give [{},{}].
    first_ = false;
  }

 private:
  void separate() {
    if (!first_) out_ += ',';
  }
  std::string out_;
  bool first_ = true;
};

void write_modes(Writer& w, const std::vector<kel::modules::Mode>& modes) {
  w.open('[');
  for (const kel::modules::Mode& m : modes) {
    w.open('{');
    w.member("id", m.id);
    w.member("label", m.label);
    w.close('}');
  }
  w.close(']');
}

using SchemaMap = std::map<std::pair<std::string, std::string>, json>;

// The settings schema of that version of the module, when one is known.
void write_schema(Writer& w, const SchemaMap& schemas, const std::string& id, const std::string& version) {
  const auto it = schemas.find({id, version});
  if (it != schemas.end()) w.member("settings_schema", it->second);
}

void write_package(Writer& w, const PackageEntry& e, const SchemaMap& schemas) {
  const kel::modules::Manifest& m = e.package.manifest;
  w.open('{');
  // The manifest means something only for a verified package, so its members are written under ok.
  // A failed package still shows its file, error and plan.
  if (e.ok && !m.default_mode.empty()) w.member("default_mode", m.default_mode);
  w.member("error", e.error);
  w.member("file", e.file);
  if (e.ok) w.member("id", m.id);
  if (e.ok && !m.modes.empty()) {
    w.key("modes");
    write_modes(w, m.modes);
  }
  if (e.ok) w.member("name", m.name);
  w.member("ok", e.ok);
  if (e.ok) {
    w.key("parts");
    w.open('[');
    for (const kel::modules::Part& p : m.parts) {
      w.open('{');
      w.member("kind", std::string(kel::modules::kind_name(p.kind)));
      w.member("node", std::string(kel::modules::node_name(p.node)));
      if (!p.platform.empty()) w.member("platform", p.platform);
      w.close('}');
    }
    w.close(']');
  }
  w.key("plan");
  w.open('{');
  // The map's key order is already the byte order that the document needs.
  for (const auto& [target, word] : e.plan) {
    w.key(target);
    w.string(word);
  }
  w.close('}');
  if (e.ok) {
    w.member("sdk", m.sdk);
    write_schema(w, schemas, m.id, m.version_text);
    w.member("signer", e.package.signer);
    w.member("version", m.version_text);
  }
  w.close('}');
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
      // One part off the box is enough; the set absorbs repeats.
      if (p.node != kel::modules::Node::box) l.mixer_side_ids.insert(e.package.manifest.id);
    }
  }
  for (const InstalledModule& m : scan.mixer_modules) {
    // Points into the scan's own vector, so the lookups may be used only while that scan stays
    // unchanged, here under the state's lock.
    if (m.valid && !m.version.empty()) l.mixer[m.id] = &m;
  }
  for (const BoxInventory& b : scan.boxes) l.any_box_ready = l.any_box_ready || b.state == "ok";
  return l;
}

void write_box_module(Writer& w, const std::string& id, const BoxModule& m, const BoxInventory& box,
                      const ScanResult& scan, const Lookups& l) {
  // Stays true where there is nothing to compare: an invalid module, a machine without a mixer
  // side or a box that is not ready.
  bool passed = true;
  if (m.ok && scan.mixer_enabled && box.state == "ok") {
    const bool needs_mixer = m.has_mixer_parts || l.mixer_side_ids.count(id) > 0;
    const auto it = l.mixer.find(id);
    const bool same = it != l.mixer.end() && it->second->version == m.version;
    // The same comparison as in sync_box_configs; if the two drift apart, the page shows a
    // mismatch that the scan did not mark, or hides one that it did.
    passed = needs_mixer ? same : (it == l.mixer.end() || same);
  }
  std::string state, reason;
  // Invalid goes before switched off, and that before a mismatch. A switched-off module can
  // therefore read "disabled" and still have consistent false.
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
  w.open('{');
  // config goes out, not raw_config, which may carry the private switch-off marks.
  if (m.config.is_object() && !m.config.empty()) w.member("config", m.config);
  w.member("consistent", passed);
  if (!m.default_mode.empty()) w.member("default_mode", m.default_mode);
  w.member("enabled", m.enabled);
  w.member("id", id);
  if (m.modes.is_array() && !m.modes.empty()) w.member("modes", m.modes);
  if (!m.name.empty()) w.member("name", m.name);
  w.member("ok", m.ok);
  w.member("previous_version", m.previous_version);
  if (!reason.empty()) w.member("reason", reason);
  // The code belongs to the box's own reason, so it is dropped when the versions are out of step.
  if (passed && !m.reason_code.empty()) w.member("reason_code", m.reason_code);
  if (m.runtime.is_array()) w.member("runtime", m.runtime);
  write_schema(w, scan.settings_schemas, id, m.version);
  w.member("state", state);
  w.member("version", m.version);
  w.close('}');
}

void write_mixer_module(Writer& w, const InstalledModule& m, const ScanResult& scan, const Lookups& l) {
  const auto known = scan.mixer_states.find(m.id);
  // The state word recorded by the scan comes first; the module's flags supply one only when none
  // was recorded. The user's switch-off or a mismatch replaces either below.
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
    // A module with parts on both sides must be on each ready box in the same version, and with no
    // ready box it counts as out of step. Other modules need only agree with the ready boxes that
    // have them.
    const bool both = m.has_box_parts && m.has_mixer_parts;
    if (both && !l.any_box_ready) passed = false;
    for (const BoxInventory& b : scan.boxes) {
      if (b.state != "ok") continue;
      const auto it = b.modules.find(m.id);
      if (it != b.modules.end()) {
        // A copy the box reports as not ok counts as a mismatch even when the version is equal.
        if (!(it->second.ok && it->second.version == m.version)) passed = false;
      } else if (both) {
        passed = false;
      }
    }
    if (!passed) {
      // With 1.2.0 on the mixer and one of two ready boxes, a two-sided module is inactive here
      // because of the other box, while the first box may still show it active: the box rule looks
      // at its own box alone.
      state = "inactive";
      reason = kVersionMismatch;
    }
  }
  w.open('{');
  const auto config = scan.mixer_configs.find(m.id);
  if (config != scan.mixer_configs.end()) w.member("config", config->second);
  w.member("consistent", passed);
  if (!m.default_mode.empty()) w.member("default_mode", m.default_mode);
  w.member("enabled", m.enabled);
  w.member("id", m.id);
  if (!m.modes.empty()) {
    w.key("modes");
    write_modes(w, m.modes);
  }
  if (!m.name.empty()) w.member("name", m.name);
  w.member("ok", m.valid);
  w.member("previous_version", m.previous_version);
  w.member("reason", reason);
  // The code explains the module's own error, so it is written only while that error is still the
  // reason shown.
  if (!m.reason_code.empty() && reason == m.error) w.member("reason_code", m.reason_code);
  write_schema(w, scan.settings_schemas, m.id, m.version);
  w.member("state", state);
  w.member("version", m.version);
  w.close('}');
}

}  // namespace

json modes_json(const std::vector<kel::modules::Mode>& modes) {
  json out = json::array();
  // Builds as a json tree the same id and label pairs that write_modes writes as text; a new field
  // has to go into both.
  for (const kel::modules::Mode& m : modes) out.push_back({{"id", m.id}, {"label", m.label}});
  return out;
}

std::string build_status_json() {
  ModulesState& s = modules_state();
  // The installation's trust files, asked outside the lock: the key hook looks at the disk.
  bool signers_trusted = false;
  std::function<bool()> update_key_present;
  {
    std::lock_guard<std::mutex> guard(s.lock);
    signers_trusted = s.platform.signers_trusted;
    // The hook is copied out so that it can run after the lock is released. The state may change
    // in between, so the trust values can be slightly older than the rest.
    update_key_present = s.platform.update_key_present;
  }
  // Without a hook the key reads as absent.
  const bool update_key = update_key_present && update_key_present();
  // Held until the return, so nothing called from here on may take this lock again: the mutex is
  // not recursive.
  std::lock_guard<std::mutex> guard(s.lock);
  const ScanResult& scan = s.scan;
  const Lookups lookups = gather(scan);
  Writer w;
  w.text().reserve(4096);
  w.open('{');
  w.key("boxes");
  w.open('[');
  for (const BoxInventory& b : scan.boxes) {
    w.open('{');
    w.member("detail", b.detail);
    w.member("ip", b.ip);
    w.key("modules");
    w.open('[');
    for (const auto& [id, m] : b.modules) write_box_module(w, id, m, b, scan, lookups);
    w.close(']');
    w.member("platform", b.platform);
    w.member("sdk", b.sdk);
    w.member("state", b.state);
    w.close('}');
  }
  w.close(']');
  w.key("job");
  w.open('{');
  w.member("error", s.job.error);
  w.member("kind", s.job.kind);
  w.member("message", s.job.message);
  w.member("running", s.job.running);
  w.member("stage", s.job.stage);
  w.close('}');
  w.key("mixer");
  w.open('{');
  w.member("enabled", scan.mixer_enabled);
  w.key("modules");
  w.open('[');
  for (const InstalledModule& m : scan.mixer_modules) write_mixer_module(w, m, scan, lookups);
  w.close(']');
  w.member("platform", s.platform.platform);
  w.member("sdk", std::string(kel::modules::kSdkVersion));
  w.close('}');
  w.member("mount", s.mount);
  w.member("ok", true);
  w.key("packages");
  w.open('[');
  for (const PackageEntry& e : scan.packages) write_package(w, e, scan.settings_schemas);
  w.close(']');
  w.member("results", s.results);
  w.key("trust");
  w.open('{');
  w.member("signers", signers_trusted);
  w.member("update_key", update_key);
  w.close('}');
  w.close('}');
  // text() returns a reference, so without the move the whole document would be copied.
  return std::move(w.text());
}

}  // namespace kel::driver::modules
