/*
 * Merges the mixer server's module list onto the local store's records. Each usable element starts
 * from the local record with its id, or from a blank one, and the readers then overwrite only the
 * fields the element holds with the right type. The state word is worked out last, because its
 * default depends on the merged validity.
 */
#include "panel/modules/mixer_module_list.h"

#include <nlohmann/json.hpp>

namespace kel::driver::modules {
namespace {

using nlohmann::json;

// Leaves field untouched when the key is missing or not a string; this is how the local value
// survives the merge.
void read_text(const json& element, const char* key, std::string& field) {
  const auto it = element.find(key);
  if (it != element.end() && it->is_string()) field = it->get<std::string>();
}

void read_flag(const json& element, const char* key, bool& field) {
  const auto it = element.find(key);
  if (it != element.end() && it->is_boolean()) field = it->get<bool>();
}

}  // namespace

void parse_mixer_modules(const json& document, const std::vector<kel::modules::InstalledModule>& local,
                         std::vector<kel::modules::InstalledModule>& modules,
                         std::map<std::string, std::string>& states) {
  modules.clear();
  states.clear();
  // Holds pointers into local, which must not be the same vector as modules, since that one has
  // already been cleared. For a repeated id emplace keeps the first record.
  std::map<std::string, const kel::modules::InstalledModule*> by_id;
  for (const kel::modules::InstalledModule& record : local) by_id.emplace(record.id, &record);
  if (!document.is_object()) return;
  const auto list = document.find("modules");
  if (list == document.end() || !list->is_array()) return;

  for (const json& element : *list) {
    if (!element.is_object()) continue;
    const auto id = element.find("id");
    if (id == element.end() || !id->is_string()) continue;
    kel::modules::InstalledModule record;
    const auto known = by_id.find(id->get_ref<const std::string&>());
    if (known != by_id.end()) {
      record = *known->second;
    } else {
      record.enabled = true;
      // A module the store does not know counts as invalid until the element's "ok" says
      // otherwise.
      record.valid = false;
    }
    record.id = id->get<std::string>();
    read_text(element, "name", record.name);
    read_text(element, "version", record.version);
    read_text(element, "signer", record.signer);
    read_flag(element, "ok", record.valid);
    read_flag(element, "enabled", record.enabled);
    read_text(element, "reason", record.error);
    read_text(element, "reason_code", record.reason_code);
    // The camel-case key wins; the underscore key is read only when the first is missing or not a
    // string.
    const auto camel = element.find("previousVersion");
    if (camel != element.end() && camel->is_string())
      record.previous_version = camel->get<std::string>();
    else
      read_text(element, "previous_version", record.previous_version);
    read_flag(element, "hasBoxParts", record.has_box_parts);
    read_flag(element, "hasMixerParts", record.has_mixer_parts);
    read_text(element, "defaultMode", record.default_mode);
    const auto modes = element.find("modes");
    if (modes != element.end() && modes->is_array()) {
      // A reported array replaces the local modes completely, even when it is empty, while a
      // missing one keeps them.
      record.modes.clear();
      for (const json& mode : *modes) {
        if (!mode.is_object()) continue;
        const auto mode_id = mode.find("id");
        if (mode_id == mode.end() || !mode_id->is_string()) continue;
        kel::modules::Mode m;
        m.id = mode_id->get<std::string>();
        read_text(mode, "label", m.label);
        record.modes.push_back(std::move(m));
      }
    }
    // For {"id": "a", "ok": true} the state is "active"; a string "state" in the element overrides
    // that word.
    std::string state = record.valid ? "active" : "invalid";
    read_text(element, "state", state);
    // A repeated id adds another record to modules, but states keeps only the last word for it.
    states[record.id] = state;
    modules.push_back(std::move(record));
  }
}

}  // namespace kel::driver::modules
