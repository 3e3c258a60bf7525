// The module store's configuration readers and writers.
#include <sys/stat.h>

#include <nlohmann/json.hpp>

#include "modules/config_object.h"
#include "modules/module_names.h"
#include "modules/module_store.h"
#include "modules/store_failure.h"
#include "modules/store_path_queries.h"

namespace kel::modules {

// Either package file counts as installed here, so the configuration stays readable while only the
// previous package is present; set_config and set_enabled insist on current.kelmod.
bool ModuleStore::get_config(const std::string& id, std::string& text, std::string* error) const {
  text = "{}";
  if (!is_valid_module_id(id)) return store_failure(error, invalid_module_id_text(id));
  const std::string dir = module_dir(id);
  if (!is_directory(dir) || !(path_exists(dir + "/current.kelmod") || path_exists(dir + "/previous.kelmod")))
    return store_failure(error, "модуль " + id + " не установлен");
  const std::string path = dir + "/config.json";
  // A module that was never configured is a success, with the "{}" set at the top.
  if (!path_exists(path)) return true;
  std::string stored;
  switch (read_config_file(path, stored)) {
    case ConfigFileRead::cannot_open:
      return store_failure(error, "не прочитать настройки " + id);
    case ConfigFileRead::too_large:
      return store_failure(error, "файл настроек " + id + " слишком велик");
    case ConfigFileRead::ok:
      break;
  }
  // Compacting into a separate string keeps text at "{}" when the stored file turns out to be
  // damaged.
  std::string compact;
  if (!compact_config_object(stored, compact)) return store_failure(error, "файл настроек " + id + " повреждён");
  text = std::move(compact);
  return true;
}

bool ModuleStore::is_enabled(const std::string& id) const {
  if (!is_valid_module_id(id)) return true;
  std::string text;
  // The failure is dropped on purpose of the default: an uninstalled module or a damaged
  // configuration reads as switched on.
  if (!get_config(id, text, nullptr)) return true;
  // Exceptions are turned off for parsing, so malformed text yields a discarded value, which is
  // not an object and falls into the next check.
  const nlohmann::json object = nlohmann::json::parse(text, nullptr, false, false);
  if (!object.is_object()) return true;
  const auto it = object.find("_user_disabled");
  // A switch that is not a boolean says nothing: the module stays on.
  if (it == object.end() || !it->is_boolean()) return true;
  return !it->get<bool>();
}

bool ModuleStore::set_config(const std::string& id, const std::string& text, std::string* error) {
  if (!is_valid_module_id(id)) return store_failure(error, invalid_module_id_text(id));
  // The limit applies to the text as passed in, before compaction, so insignificant whitespace
  // counts towards it.
  if (text.size() > kMaxConfigBytes)
    return store_failure(error, "настройки модуля больше " + std::to_string(kMaxConfigBytes) + " байт");
  std::string compact;
  if (!compact_config_object(text, compact)) return store_failure(error, "настройки модуля должны быть JSON-объектом");
  // Repair comes before the check for current.kelmod, because an interrupted swap can leave only
  // the previous package, which repair puts back as current.
  repair(id);
  const std::string dir = module_dir(id);
  if (!is_directory(dir) || !path_exists(dir + "/current.kelmod")) return store_failure(error, "модуль " + id + " не установлен");
  if (!files_->create_directories(staging_dir())) return store_failure(error, "не создать каталог приёма " + staging_dir());
  // The new text is completed under the root's staging folder and then renamed over config.json,
  // so a failed write leaves the stored configuration as it was.
  const std::string temp = staging_dir() + "/" + id + ".config.tmp";
  if (!files_->write_file(temp, compact + "\n", 0644)) return store_failure(error, "не записать временный файл настроек " + id);
  // The content is flushed before the rename; otherwise a crash could leave the final name
  // pointing at data that never reached the disk.
  files_->fsync_path(temp);
  const std::string target = dir + "/config.json";
  if (std::string why; !files_->rename(temp, target, &why)) {
    files_->remove_file(temp);
    return store_failure(error, "не сохранить настройки " + id + ": " + why);
  }
  ::chmod(target.c_str(), 0644);
  // Flushing the folder is what makes the rename itself last through a crash.
  files_->fsync_path(dir);
  return true;
}

// Works by reading, editing and rewriting the whole object. Switching {"a":1} off adds
// "_user_disabled":true beside "a"; switching it on again erases that key instead of storing
// false, which gives {"a":1} back.
bool ModuleStore::set_enabled(const std::string& id, bool enabled, std::string* error) {
  if (!is_valid_module_id(id)) return store_failure(error, invalid_module_id_text(id));
  repair(id);
  const std::string dir = module_dir(id);
  if (!is_directory(dir) || !path_exists(dir + "/current.kelmod")) return store_failure(error, "модуль " + id + " не установлен");
  std::string text;
  // Stopping on a failed read matters: going on with "{}" would replace a damaged configuration by
  // one that holds nothing but the switch.
  if (!get_config(id, text, error)) return false;
  nlohmann::json object = nlohmann::json::parse(text, nullptr, false, false);
  if (!object.is_object()) object = nlohmann::json::object();
  if (enabled)
    object.erase("_user_disabled");
  else
    object["_user_disabled"] = true;
  // The edited object passes through set_config's size limit as well, so adding the switch to a
  // configuration close to the limit can fail.
  return set_config(id, object.dump(), error);
}

}  // namespace kel::modules
