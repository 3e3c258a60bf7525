/*
 * Answers HTTP requests for the mixer emulator's module paths and keeps counts of them. A request
 * arrives as raw text: serves() tells whether its path belongs here, and answer() splits it,
 * applies the scripted faults and the token check in a fixed order, and then picks a route. The
 * list route builds its document from a module store opened for that one call, while the two POST
 * routes only record that they were called. The counters are the shared mutable state: answer()
 * changes them and counts() copies them under one mutex, and report_json() works from such a copy.
 */
#include "tools/kel-mixer-emu/mixer_module_routes.h"

#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

#include <nlohmann/json.hpp>

#include "modules/build_platform.h"
#include "modules/module_store.h"
#include "modules/sshsig.h"

namespace kel::mixeremu {
namespace {

using nlohmann::json;

constexpr char kModulesPath[] = "/api/modules";
constexpr char kSdkVersion[] = "1.2.0";

struct RequestParts {
  std::string method;
  std::string path;
  std::string head;
  std::string body;
};

// Splits without validating. With no blank line the whole text is the head and the body stays
// empty; with no space at all, method and path stay empty too. For "GET /api/modules?x=1 HTTP/1.1"
// the target ends at the second space and the path at '?', giving "/api/modules".
RequestParts split_request(const std::string& request) {
  RequestParts r;
  const size_t head_end = request.find("\r\n\r\n");
  r.head = request.substr(0, head_end);
  if (head_end != std::string::npos) r.body = request.substr(head_end + 4);
  const size_t first = request.find(' ');
  if (first == std::string::npos) return r;
  r.method = request.substr(0, first);
  const size_t second = request.find_first_of(" \r\n", first + 1);
  const std::string target = request.substr(first + 1, second == std::string::npos ? std::string::npos : second - first - 1);
  r.path = target.substr(0, target.find('?'));
  return r;
}

char lower(char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; }

// The value of the first header of that (lower-case) name, trimmed; empty when absent.
std::string header_value(const std::string& head, const std::string& name) {
  // Starting after the first line break skips the request line. The head was cut before the blank
  // line, so its last header has no line break and ends the loop.
  size_t line = head.find("\r\n");
  while (line != std::string::npos) {
    const size_t start = line + 2;
    const size_t end = head.find("\r\n", start);
    const std::string text = head.substr(start, end == std::string::npos ? std::string::npos : end - start);
    const size_t colon = text.find(':');
    // Comparing the colon's position with the name's length first keeps the index into name in
    // range, and rules out longer names that merely begin alike.
    if (colon == name.size()) {
      bool same = true;
      for (size_t i = 0; i < colon && same; ++i) same = lower(text[i]) == name[i];
      if (same) {
        size_t b = colon + 1;
        size_t e = text.size();
        while (b < e && (text[b] == ' ' || text[b] == '\t')) ++b;
        while (e > b && (text[e - 1] == ' ' || text[e - 1] == '\t')) --e;
        return text.substr(b, e - b);
      }
    }
    line = end;
  }
  return {};
}

// A file that cannot be opened reads as an empty string, not as an error.
std::string read_whole(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

kel::emu::HttpAnswer json_answer(int status, const json& body) {
  kel::emu::HttpAnswer a;
  a.bytes = kel::emu::http_reply_bytes(status, "application/json", body.dump());
  return a;
}

}  // namespace

MixerModuleRoutes::MixerModuleRoutes(const MixerModuleOptions& options) : options_(options) {}

bool MixerModuleRoutes::serves(const std::string& request) {
  const std::string path = split_request(request).path;
  // The added slash keeps out siblings that only share the prefix: "/api/modules/reload" matches,
  // "/api/modules2" does not.
  return path == kModulesPath || path.rfind(std::string(kModulesPath) + "/", 0) == 0;
}

std::string MixerModuleRoutes::list_document() const {
  json doc = {{"ok", true}, {"modules", json::array()}};
  // Without a store the document has no modulesRoot key at all, just an empty module array.
  if (options_.modules_root.empty()) return doc.dump();
  doc["modulesRoot"] = options_.other_root ? options_.modules_root + "-other" : options_.modules_root;
  kel::modules::SignatureVerifier verifier;
  if (!options_.signers_path.empty())
    verifier = kel::modules::make_ed25519_verifier(read_whole(options_.signers_path));
  else
    verifier = [](const std::string&, const std::string&, std::string*, std::string* error) {
      *error = "kel-mixer-emu: no allowed signers";
      return false;
    };
  using kel::modules::Node;
  kel::modules::ModuleStore store(kel::modules::StoreConfig{options_.modules_root, verifier, kel::modules::Limits{},
                                                            {Node::mixer, Node::ui, Node::mcp},
                                                            kel::modules::build_platform(), kSdkVersion});
  for (const kel::modules::InstalledModule& m : store.list()) {
    json modes = json::array();
    for (const kel::modules::Mode& mode : m.modes) modes.push_back({{"id", mode.id}, {"label", mode.label}});
    // Invalid wins over enabled, so a module that is enabled but not valid is listed as "invalid".
    const char* state = !m.valid ? "invalid" : m.enabled ? "active" : "disabled";
    doc["modules"].push_back({{"id", m.id},
                              {"name", m.name},
                              {"version", m.version},
                              {"previousVersion", m.previous_version},
                              {"signer", m.signer},
                              {"ok", m.valid},
                              {"enabled", m.enabled},
                              {"reason", m.error},
                              {"reason_code", m.reason_code},
                              {"hasBoxParts", m.has_box_parts},
                              {"hasMixerParts", m.has_mixer_parts},
                              {"defaultMode", m.default_mode},
                              {"modes", modes},
                              {"state", state}});
  }
  // With the replace handler, text that is not valid UTF-8 gets replacement characters; the
  // default handler would throw.
  return doc.dump(-1, ' ', false, json::error_handler_t::replace);
}

kel::emu::HttpAnswer MixerModuleRoutes::answer(const std::string& request) {
  const RequestParts r = split_request(request);
  // The wait happens before the mutex is taken, so a delayed answer does not hold up counts() or
  // other requests.
  if (options_.delay_ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(options_.delay_ms));
  {
    std::lock_guard<std::mutex> lock(mutex_);
    ++counts_.requests;
  }
  kel::emu::HttpAnswer a;
  if (options_.garbage) {
    // The explicit length of 28 keeps the zero byte and the 0xff after it; without it the string
    // would end at the zero byte.
    a.bytes = std::string("KELGARBAGE no status line\n\0\xff", 28);
    return a;
  }
  // Checked ahead of the scripted status, so a caller with the wrong token sees 403 even when
  // another status is scripted.
  if (!options_.token.empty() && header_value(r.head, "x-kel-token") != options_.token) {
    std::lock_guard<std::mutex> lock(mutex_);
    ++counts_.refused;
    return json_answer(403, {{"ok", false}, {"error", "forbidden"}});
  }
  if (options_.status > 0) {
    a = json_answer(options_.status, {{"ok", false}, {"error", "scripted"}});
  } else if (r.path == kModulesPath && r.method == "GET") {
    // Built before locking, so the work on the store does not block the counters.
    const std::string doc = list_document();
    std::lock_guard<std::mutex> lock(mutex_);
    ++counts_.list;
    a.bytes = kel::emu::http_reply_bytes(200, "application/json", doc);
  } else if (r.path == "/api/modules/reload" && r.method == "POST") {
    std::lock_guard<std::mutex> lock(mutex_);
    ++counts_.reloads;
    a = json_answer(200, {{"ok", true}, {"reloads", counts_.reloads}});
  } else if (r.path == "/api/modules/peer-versions" && r.method == "POST") {
    std::lock_guard<std::mutex> lock(mutex_);
    ++counts_.peer_versions;
    counts_.last_peer_versions = r.body;
    a = json_answer(200, {{"ok", true}});
  } else if (r.path == kModulesPath || r.path == "/api/modules/reload" || r.path == "/api/modules/peer-versions") {
    // A known path reached with the wrong method gives 405; other paths fall through to 404.
    a = json_answer(405, {{"ok", false}, {"error", "method_not_allowed"}});
  } else {
    a = json_answer(404, {{"ok", false}, {"error", "not_found"}});
  }
  a.trickle_byte_ms = static_cast<int>(options_.trickle_byte_ms);
  return a;
}

MixerModuleCounts MixerModuleRoutes::counts() {
  std::lock_guard<std::mutex> lock(mutex_);
  return counts_;
}

std::string MixerModuleRoutes::report_json() {
  // counts() takes the mutex itself, so it must not be held here: std::mutex is not recursive.
  const MixerModuleCounts c = counts();
  const json report = {{"requests", c.requests}, {"list", c.list},         {"reloads", c.reloads},
                       {"peer_versions", c.peer_versions}, {"refused", c.refused},
                       {"last_peer_versions", c.last_peer_versions}};
  return report.dump(-1, ' ', false, json::error_handler_t::replace);
}

}  // namespace kel::mixeremu
