/*
 * Turns the text of module.json into a Manifest, refusing it at the first broken rule, and answers
 * small questions about the result. parse_manifest fills a local Manifest through parse_top, which
 * reads the scalar fields, then the modes, requirements and parts, and last compares the parts'
 * directories with each other. The parsing helpers share that Manifest and the error pointer, and
 * report a failure by returning false. The order matters: parse_modes needs default_mode and
 * parse_requires needs the module's own id to be read already. Unknown fields are refused in the
 * top object and in the objects of its lists.
 */
#include "modules/manifest.h"

#include <nlohmann/json.hpp>

#include <array>
#include <set>

#include "modules/capability.h"
#include "modules/module_names.h"
#include "modules/store_failure.h"
#include "modules/version_range.h"

namespace kel::modules {

namespace {

using Json = nlohmann::json;

// Tags are matched byte for byte by is_known_platform, so a part for a new platform is refused
// until its exact tag stands here. A tag meant for boxes must also begin with "linux-", which
// parse_part tests by prefix.
const std::array<std::string_view, 6>& known_platforms() {
  static const std::array<std::string_view, 6> platforms = {"linux-x86_64", "linux-arm64",  "linux-armv7",
                                                            "macos-arm64",  "macos-x86_64", "windows-x64"};
  return platforms;
}

bool is_known_platform(const std::string& platform) {
  for (std::string_view p : known_platforms())
    if (platform == p) return true;
  return false;
}

// Refuses a misspelt field instead of ignoring it: "plattform" in a part fails here by name.
// Callers test is_object() first, because it.key() throws on an iterator over any other JSON type.
bool check_known_keys(const Json& object, std::initializer_list<std::string_view> allowed, const char* context,
                      std::string* error) {
  for (auto it = object.begin(); it != object.end(); ++it) {
    bool known = false;
    for (std::string_view name : allowed) known = known || it.key() == name;
    if (!known) return store_failure(error, std::string(context) + ": неизвестное поле «" + it.key() + "»");
  }
  return true;
}

// An absent optional field leaves target empty, so callers can't tell it from an explicit ""
// without asking the JSON again. The bound counts bytes, not characters: a label of 40 two-byte
// Cyrillic letters is 80 bytes and fails a bound of 64. On a length or encoding failure target
// already holds the refused text.
bool read_string_field(const Json& object, const char* name, std::string& target, bool required, size_t bound,
                       std::string* error) {
  const auto it = object.find(name);
  if (it == object.end()) {
    if (required) return store_failure(error, std::string("в манифесте нет поля «") + name + "»");
    target.clear();
    return true;
  }
  if (!it->is_string()) return store_failure(error, std::string("поле «") + name + "» должно быть строкой");
  target = it->get_ref<const std::string&>();
  if (target.size() > bound || !is_valid_utf8(target))
    return store_failure(error, std::string("поле «") + name + "» слишком длинное или не в UTF-8");
  return true;
}

// Non-ASCII letters fail too, since their UTF-8 bytes lie outside these ranges: "live-2" passes,
// "Live" does not.
bool is_mode_id(const std::string& id) {
  if (id.empty() || id.size() > 32) return false;
  for (char c : id)
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_')) return false;
  return true;
}

bool is_mode_label(const std::string& label) {
  if (label.empty() || label.size() > 64 || !is_valid_utf8(label)) return false;
  // The cast matters where char is signed: without it the bytes of a non-ASCII letter would be
  // negative, count as below 0x20 and make the label invalid.
  for (char c : label)
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) return false;
  return true;
}

// Expects m.modes empty and m.default_mode already read by parse_top. An absent list is fine, but
// a present one must hold 1 to 16 modes, so an empty array is an error and not a way to say "no
// modes".
bool parse_modes(const Json& top, Manifest& m, std::string* error) {
  const auto modes = top.find("modes");
  if (modes != top.end()) {
    if (!modes->is_array() || modes->empty() || modes->size() > 16)
      return store_failure(error, "modes — нужен непустой список режимов (не больше 16)");
    for (const Json& element : *modes) {
      if (!element.is_object()) return store_failure(error, "modes: элемент не объект");
      if (!check_known_keys(element, {"id", "label"}, "режим", error)) return false;
      Mode mode;
      if (!read_string_field(element, "id", mode.id, true, 32, error) ||
          !read_string_field(element, "label", mode.label, true, 64, error))
        return false;
      bool repeated = false;
      for (const Mode& earlier : m.modes) repeated = repeated || earlier.id == mode.id;
      if (!is_mode_id(mode.id) || repeated)
        return store_failure(error, "режим: недопустимый или повторный id «" + mode.id + "»");
      if (!is_mode_label(mode.label)) return store_failure(error, "режим: недопустимая подпись «" + mode.label + "»");
      m.modes.push_back(std::move(mode));
    }
  }
  // Asks the JSON, not m.default_mode, because an absent field and "" both read as empty. An
  // explicit "" is refused below by is_mode_id, while an absent field falls back to the first
  // listed mode.
  if (top.contains("default_mode")) {
    if (modes == top.end()) return store_failure(error, "default_mode задан без списка modes");
    bool found = false;
    for (const Mode& mode : m.modes) found = found || mode.id == m.default_mode;
    if (!is_mode_id(m.default_mode) || !found)
      return store_failure(error, "default_mode «" + m.default_mode + "» отсутствует в modes");
  } else if (!m.modes.empty()) {
    m.default_mode = m.modes.front().id;
  }
  return true;
}

// Unlike modes, an empty list is accepted here and means the same as no list.
bool parse_requires(const Json& top, Manifest& m, std::string* error) {
  const auto list = top.find("requires");
  if (list == top.end()) return true;
  if (!list->is_array() || list->size() > 32) return store_failure(error, "requires — не список (или длиннее 32)");
  for (const Json& element : *list) {
    if (!element.is_object()) return store_failure(error, "requires: элемент не объект");
    if (!check_known_keys(element, {"id", "version"}, "requires", error)) return false;
    Requirement r;
    if (!read_string_field(element, "id", r.id, true, 128, error) ||
        !read_string_field(element, "version", r.version, true, 64, error))
      return false;
    // Starting from the module's own id makes a module that requires itself fail the same test as
    // a dependency listed twice.
    bool repeated = r.id == m.id;
    for (const Requirement& earlier : m.requirements) repeated = repeated || earlier.id == r.id;
    if (!is_valid_module_id(r.id) || repeated)
      return store_failure(error, "requires: недопустимая или повторная зависимость «" + r.id + "»");
    std::string range_error;
    // Parsing the range now turns a bad range into a manifest error; r.version itself stays text
    // and is what satisfies_requirements later passes to version_satisfies.
    if (!parse_range(r.version, &range_error)) return store_failure(error, "requires " + r.id + ": " + range_error);
    m.requirements.push_back(std::move(r));
  }
  return true;
}

bool parse_node(const std::string& text, Node* node) {
  static const std::pair<std::string_view, Node> table[] = {
      {"box", Node::box}, {"mixer", Node::mixer}, {"ui", Node::ui}, {"mcp", Node::mcp}};
  // The comma operator binds weaker than the assignment, so the match is stored first and true is
  // returned. Without a match the target keeps its former value.
  for (const auto& [name, value] : table)
    if (text == name) return *node = value, true;
  return false;
}

// The texts must agree with those of kind_name: mcp_tools is written "mcp-tools", with a hyphen,
// in both places.
bool parse_kind(const std::string& text, Kind* kind) {
  static const std::pair<std::string_view, Kind> table[] = {
      {"protocol", Kind::protocol}, {"device", Kind::device}, {"dsp", Kind::dsp},          {"transport", Kind::transport},
      {"schemas", Kind::schemas},   {"skin", Kind::skin},     {"mcp-tools", Kind::mcp_tools}};
  for (const auto& [name, value] : table)
    if (text == name) return *kind = value, true;
  return false;
}

// Each kind belongs to exactly one node, so box with dsp or ui with schemas is refused. A new kind
// has to be added here as well as in parse_kind, or every part of that kind fails.
bool pair_allowed(Node node, Kind kind) {
  switch (node) {
    case Node::box: return kind == Kind::protocol || kind == Kind::device;
    case Node::mixer: return kind == Kind::dsp || kind == Kind::transport || kind == Kind::schemas;
    case Node::ui: return kind == Kind::skin;
    case Node::mcp: return kind == Kind::mcp_tools;
  }
  return false;
}

// Appends to part.capabilities, and needs part.node and part.kind to be set because the audio port
// rule at the end depends on them.
bool parse_capabilities(const Json& element, const std::string& label, Part& part, std::string* error) {
  const auto caps = element.find("capabilities");
  if (caps == element.end()) return true;
  if (!caps->is_array() || caps->size() > 32) return store_failure(error, "capabilities — не список");
  bool has_in = false;
  bool has_out = false;
  for (const Json& cap : *caps) {
    // The string test comes first, since get_ref throws on a value of another type. The loop below
    // keeps that protection by running only for a valid string.
    bool valid = cap.is_string() && is_valid_capability(cap.get_ref<const std::string&>());
    if (valid)
      for (const std::string& earlier : part.capabilities) valid = valid && earlier != cap.get_ref<const std::string&>();
    // The refused value may be of any JSON type, so it is dumped rather than read as a string; the
    // replace handler keeps dump from throwing on ill-formed UTF-8.
    if (!valid)
      return store_failure(error, "часть " + label + ": недопустимая или повторная возможность " +
                                      cap.dump(-1, ' ', false, Json::error_handler_t::replace));
    const std::string& text = cap.get_ref<const std::string&>();
    // The duplicate test above compares whole texts, so two different capabilities that share the
    // "audio.in:" prefix would pass it. The flags limit a part to one input and one output.
    if (text.starts_with("audio.in:")) {
      if (has_in) return store_failure(error, "часть " + label + ": audio.in задан дважды");
      has_in = true;
    }
    if (text.starts_with("audio.out:")) {
      if (has_out) return store_failure(error, "часть " + label + ": audio.out задан дважды");
      has_out = true;
    }
    part.capabilities.push_back(text);
  }
  // Checked once after the loop, as it concerns the part and not a single capability: box parts
  // and mixer transports may have audio ports, a mixer dsp part may not.
  if ((has_in || has_out) && !(part.node == Node::box || (part.node == Node::mixer && part.kind == Kind::transport)))
    return store_failure(error, "часть " + label + ": аудиопорт не поддерживается для этого узла/вида");
  return true;
}

// Validates one element and appends it to m.parts only after its last check. seen is shared by the
// calls for one manifest, and the fields are read in dependency order: node and kind decide which
// platform, entry and abi are acceptable.
bool parse_part(const Json& element, Manifest& m, std::set<std::string>& seen, std::string* error) {
  if (!element.is_object()) return store_failure(error, "parts: элемент не объект");
  if (!check_known_keys(element, {"node", "kind", "platform", "entry", "abi", "capabilities"}, "часть", error))
    return false;
  std::string node_text;
  std::string kind_text;
  if (!read_string_field(element, "node", node_text, true, 256, error) ||
      !read_string_field(element, "kind", kind_text, true, 256, error))
    return false;
  Part part;
  if (!parse_node(node_text, &part.node)) return store_failure(error, "часть: неизвестный узел «" + node_text + "»");
  if (!parse_kind(kind_text, &part.kind)) return store_failure(error, "часть: неизвестный вид «" + kind_text + "»");
  if (!pair_allowed(part.node, part.kind))
    return store_failure(error, "часть: вид «" + kind_text + "» не ставится на узел «" + node_text + "»");
  const std::string label = node_text + "/" + kind_text;
  if (!read_string_field(element, "platform", part.platform, false, 32, error)) return false;
  // These two kinds are the same on every platform, so a non-empty tag is an error. For the other
  // kinds an absent tag was read as empty and fails is_known_platform, which makes the field
  // mandatory for them.
  if (part.kind == Kind::schemas || part.kind == Kind::skin) {
    if (!part.platform.empty())
      return store_failure(error, "часть " + label + " не зависит от платформы — поле platform лишнее");
  } else {
    if (!is_known_platform(part.platform))
      return store_failure(error, "часть " + label + ": неизвестная платформа «" + part.platform + "»");
    if (part.node == Node::box && !part.platform.starts_with("linux-"))
      return store_failure(error, "часть коробки должна быть для Linux, а не «" + part.platform + "»");
  }
  if (!read_string_field(element, "entry", part.entry, true, 255, error)) return false;
  // The view refers to part.entry, so dropping the final "/" changes only what is checked; the
  // stored entry keeps it. One slash is removed, so "parts/a/b//" still ends in an empty segment
  // and is refused.
  std::string_view path = part.entry;
  const bool directory = path.ends_with("/");
  if (directory) path.remove_suffix(1);
  if (!is_safe_member_path(path) || (directory && part.kind != Kind::schemas))
    return store_failure(error, "часть " + label + ": недопустимая входная точка «" + part.entry + "»");
  // At least three segments are needed because part_dir takes the first two as the part's
  // directory. "parts/eq/eq.so" passes; "parts/eq.so" has two and fails, and so does the directory
  // "parts/eq/", which is counted without its slash.
  if (split(path, '/').size() < 3 || !path.starts_with("parts/"))
    return store_failure(
        error,
        "часть " + label + ": входная точка должна лежать в каталоге части parts/<имя>/, а не «" + part.entry + "»");
  if (!read_string_field(element, "abi", part.abi, false, 64, error)) return false;
  if (part.kind == Kind::dsp && part.abi.empty())
    return store_failure(error, "часть dsp обязана объявить abi (например kel_dsp_v1)");
  if (part.kind == Kind::transport && part.abi.empty())
    return store_failure(error, "часть transport обязана объявить abi (например kel_transport_v1)");
  if (!part.abi.empty() && !is_valid_abi_name(part.abi))
    return store_failure(error, "abi «" + part.abi + "» не вида имя_vN");
  if (!parse_capabilities(element, label, part, error)) return false;
  // The key is node, kind and platform, as in "mixer/dsp/linux-arm64". The same dsp part may thus
  // come once per platform, while a skin, having no platform, always gives "ui/skin/" and can
  // appear once in a manifest.
  if (!seen.insert(label + "/" + part.platform).second)
    return store_failure(error, "часть " + label + " " + part.platform + " объявлена дважды");
  m.parts.push_back(std::move(part));
  return true;
}

// Lets parts of one node share a directory but not parts of different nodes, so a directory has a
// single owning node.
bool check_directories(const Manifest& m, std::string* error) {
  std::map<std::string, Node> owner;
  for (const Part& part : m.parts) {
    const std::string dir = part_dir(part);
    // emplace leaves an existing entry alone, so the iterator then points to the first part's
    // node, which is compared with this one's.
    const auto [it, added] = owner.emplace(dir, part.node);
    if (!added && it->second != part.node)
      return store_failure(error, std::string("части узлов ") + node_name(it->second) + " и " + node_name(part.node) +
                                      " лежат в одном каталоге " + dir + "/");
  }
  return true;
}

// Fills m field by field and may leave it half filled on failure; parse_manifest discards it then.
bool parse_top(const Json& top, Manifest& m, std::string* error) {
  if (!check_known_keys(top, {"id", "version", "sdk", "name", "description", "default_mode", "modes", "requires", "parts"},
                        "манифест", error))
    return false;
  if (!read_string_field(top, "id", m.id, true, 128, error)) return false;
  if (!is_valid_module_id(m.id))
    return store_failure(error, "идентификатор модуля «" + m.id + "» не вида org.example.name (строчные, цифры, «-»)");
  if (!read_string_field(top, "version", m.version_text, true, 64, error)) return false;
  if (!parse_semver(m.version_text, m.version))
    return store_failure(error, "версия «" + m.version_text + "» — не SemVer (1.2.3)");
  std::string sdk_error;
  // Both steps write to a separate text so that a range message gets the "sdk: " prefix, while a
  // message of read_string_field, which already names the field, passes as it is. The choice rests
  // on the message's first word, so rewording parse_range's messages would affect it.
  if (!read_string_field(top, "sdk", m.sdk, true, 64, &sdk_error) || !parse_range(m.sdk, &sdk_error))
    return store_failure(error, sdk_error.starts_with("диапазон") ? "sdk: " + sdk_error : sdk_error);
  if (!read_string_field(top, "name", m.name, false, 200, error) ||
      !read_string_field(top, "description", m.description, false, 2000, error) ||
      !read_string_field(top, "default_mode", m.default_mode, false, 32, error))
    return false;
  if (!parse_modes(top, m, error) || !parse_requires(top, m, error)) return false;
  const auto parts = top.find("parts");
  if (parts == top.end() || !parts->is_array() || parts->empty() || parts->size() > 64)
    return store_failure(error, "parts — нужен непустой список частей (не больше 64)");
  std::set<std::string> seen;
  for (const Json& element : *parts)
    if (!parse_part(element, m, seen, error)) return false;
  return check_directories(m, error);
}

}  // namespace

bool parse_manifest(std::string_view text, Manifest& out, std::string* error) {
  // With exceptions turned off, malformed JSON yields a discarded value instead of a throw, which
  // is why is_discarded() is tested before anything else.
  const Json top = Json::parse(text.begin(), text.end(), nullptr, false);
  if (top.is_discarded()) return store_failure(error, "module.json — не JSON");
  if (!top.is_object()) return store_failure(error, "module.json — не объект");
  // Parsing into a local object keeps out unchanged on failure and gives the helpers the empty
  // lists they append to.
  Manifest m;
  if (!parse_top(top, m, error)) return false;
  out = std::move(m);
  return true;
}

const char* node_name(Node node) {
  switch (node) {
    case Node::box: return "box";
    case Node::mixer: return "mixer";
    case Node::ui: return "ui";
    case Node::mcp: return "mcp";
  }
  return "?";
}

const char* kind_name(Kind kind) {
  switch (kind) {
    case Kind::protocol: return "protocol";
    case Kind::device: return "device";
    case Kind::dsp: return "dsp";
    case Kind::transport: return "transport";
    case Kind::schemas: return "schemas";
    case Kind::skin: return "skin";
    case Kind::mcp_tools: return "mcp-tools";
  }
  return "?";
}

// For "parts/eq/eq.so" the slashes are at 5 and 8, and substr(0, 8) gives "parts/eq". The
// fallbacks serve entries with fewer slashes, which parse_part would not let through.
std::string part_dir(const Part& part) {
  const size_t first = part.entry.find('/');
  if (first == std::string::npos) return part.entry;
  const size_t second = part.entry.find('/', first + 1);
  return second == std::string::npos ? part.entry : part.entry.substr(0, second);
}

// Stops at the first unmet requirement in list order, so the message names one dependency even
// when several are missing. installed maps module ids to versions; an empty requirement list is
// satisfied by any map.
bool satisfies_requirements(const std::vector<Requirement>& requirements,
                            const std::map<std::string, SemVer>& installed, std::string* error) {
  for (const Requirement& r : requirements) {
    const auto it = installed.find(r.id);
    if (it == installed.end())
      return store_failure(error, "не установлена требуемая зависимость «" + r.id + "» (" + r.version + ")");
    if (!version_satisfies(it->second, r.version))
      return store_failure(error, "зависимость «" + r.id + "» версии " + to_string(it->second) +
                                      " не удовлетворяет требованию «" + r.version + "»");
  }
  return true;
}

bool satisfies_requirements(const Manifest& manifest, const std::map<std::string, SemVer>& installed,
                            std::string* error) {
  return satisfies_requirements(manifest.requirements, installed, error);
}

}  // namespace kel::modules
