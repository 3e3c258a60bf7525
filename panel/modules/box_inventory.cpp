/*
 * Turns the result of a box's module-list command into a BoxInventory. A failed command passes its
 * state and detail through, a reply without "ok" true becomes unreachable with the box's own error
 * text when it gives one, and otherwise the elements of "modules" that are objects with a string
 * "id" become map entries. The small readers at the top treat a member of the wrong type as
 * absent, so an odd element leaves the others intact.
 */
#include "panel/modules/box_inventory.h"

namespace kel::driver::modules {
namespace {

using nlohmann::json;

// The pointer leads into object, so it is good only while object lives unchanged. A value that is
// not an object finds nothing and reads as absent too.
const json* member(const json& object, const char* key) {
  const auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

std::string text_of(const json& object, const char* key) {
  const json* v = member(object, key);
  return v != nullptr && v->is_string() ? v->get<std::string>() : std::string();
}

bool flag_of(const json& object, const char* key, bool fallback) {
  const json* v = member(object, key);
  return v != nullptr && v->is_boolean() ? v->get<bool>() : fallback;
}

BoxModule module_from(const json& element) {
  BoxModule m;
  m.version = text_of(element, "version");
  m.previous_version = text_of(element, "previous_version");
  m.name = text_of(element, "name");
  m.default_mode = text_of(element, "default_mode");
  m.reason = text_of(element, "reason");
  m.reason_code = text_of(element, "reason_code");
  m.ok = flag_of(element, "ok", true);
  m.enabled = flag_of(element, "enabled", true);
  m.has_mixer_parts = flag_of(element, "has_mixer_parts", false);
  if (const json* modes = member(element, "modes"); modes != nullptr && modes->is_array() && !modes->empty())
    m.modes = *modes;
  if (const json* runtime = member(element, "runtime"); runtime != nullptr && runtime->is_array()) m.runtime = *runtime;
  if (const json* config = member(element, "config"); config != nullptr && config->is_object()) {
    m.raw_config = *config;
    // Read before the copy below loses the key. For {"_user_disabled": true} the module ends with
    // enabled false, config null and raw_config still holding the key.
    const bool user_disabled = flag_of(*config, "_user_disabled", false);
    json visible = *config;
    visible.erase("_disabled_reason");
    visible.erase("_user_disabled");
    if (!visible.empty()) m.config = std::move(visible);
    // Either source can switch the module off, and neither can switch it back on.
    m.enabled = m.enabled && !user_disabled;
  }
  return m;
}

}  // namespace

BoxInventory inventory_from_result(const std::string& ip, const BoxCommandResult& result) {
  BoxInventory inventory;
  inventory.ip = ip;
  if (!result.ok) {
    inventory.state = result.state;
    inventory.detail = result.detail;
    return inventory;
  }
  const json& reply = result.reply;
  // A missing "ok" counts as a refusal here, while a module element without one counts as valid.
  if (!flag_of(reply, "ok", false)) {
    inventory.state = kBoxUnreachable;
    const json* error = member(reply, "error");
    inventory.detail = error != nullptr && error->is_string() ? error->get<std::string>() : kBoxRefused;
    return inventory;
  }
  inventory.state = "ok";
  inventory.sdk = text_of(reply, "sdk");
  inventory.platform = text_of(reply, "platform");
  const json* modules = member(reply, "modules");
  if (modules == nullptr || !modules->is_array()) return inventory;
  for (const json& element : *modules) {
    if (!element.is_object()) continue;
    const json* id = member(element, "id");
    if (id == nullptr || !id->is_string()) continue;
    // When an id comes twice, the later element replaces the earlier one.
    inventory.modules[id->get<std::string>()] = module_from(element);
  }
  return inventory;
}

}  // namespace kel::driver::modules
