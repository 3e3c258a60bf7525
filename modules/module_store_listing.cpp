// The module store's listing and its comparison of a package with the installed one.
#include <dirent.h>

#include <algorithm>

#include "modules/module_names.h"
#include "modules/module_store.h"
#include "modules/store_path_queries.h"

namespace kel::modules {

namespace {

// Names in the folder that are folders (links followed) and valid module identifiers.
std::vector<std::string> module_names_in(const std::string& root) {
  std::vector<std::string> names;
  DIR* dir = ::opendir(root.c_str());
  // A folder that cannot be opened gives an empty list, the same result as a folder without
  // modules.
  if (!dir) return names;
  while (const dirent* entry = ::readdir(dir)) {
    const std::string name = entry->d_name;
    if (is_valid_module_id(name) && is_directory(root + "/" + name)) names.push_back(name);
  }
  ::closedir(dir);
  // readdir promises no order, so sorting is what gives callers a stable listing.
  std::sort(names.begin(), names.end());
  return names;
}

}  // namespace

// A module whose current package fails its checks is still listed, with valid left unset and the
// reason in error; only a module with no current package after repair is left out.
std::vector<InstalledModule> ModuleStore::list() {
  std::vector<InstalledModule> modules;
  // This runs before the loop so that a parked package is back in its module before that module is
  // examined. The existence check keeps a listing from creating the folder.
  if (path_exists(staging_dir())) reset_staging();
  if (!is_directory(root_)) return modules;
  for (const std::string& id : module_names_in(root_)) {
    repair(id);
    const std::string dir = module_dir(id);
    if (!path_exists(dir + "/current.kelmod")) continue;
    InstalledModule record;
    record.id = id;
    Package current;
    std::string error;
    // A package can verify and still sit in the wrong module's folder, so its manifest identifier
    // is compared with the folder name before its data fills the record.
    if (!verify(dir + "/current.kelmod", current, &error))
      record.error = error;
    else if (current.manifest.id != id)
      record.error = "в каталоге " + id + " лежит пакет модуля " + current.manifest.id;
    else {
      record.valid = true;
      fill_from_package(record, current);
    }
    Package previous;
    // The previous package is optional information: if it is missing, unverifiable or belongs to
    // another module, its two fields stay unfilled and no error is recorded.
    if (path_exists(dir + "/previous.kelmod") && verify(dir + "/previous.kelmod", previous, nullptr) &&
        previous.manifest.id == id) {
      record.previous_version = previous.manifest.version_text;
      record.previous_signer = previous.signer;
    }
    record.enabled = is_enabled(id);
    modules.push_back(std::move(record));
  }
  return modules;
}

// The info record describes the package file passed in, not the installed one, so its valid flag
// is true even when nothing is installed. If verification fails, matches and info are left
// untouched.
bool ModuleStore::matches_current(const std::string& package_path, bool& matches, InstalledModule& info,
                                  std::string* error) const {
  Package package;
  if (!verify(package_path, package, error)) return false;
  const std::string& id = package.manifest.id;
  info = InstalledModule{};
  info.id = id;
  fill_from_package(info, package);
  info.valid = true;
  info.enabled = is_enabled(id);
  matches = false;
  const std::string current = module_dir(id) + "/current.kelmod";
  Package installed;
  // An installed package that is missing or does not verify counts as a mismatch, not as a failure
  // of the call.
  if (path_exists(current) && verify(current, installed, nullptr)) matches = same_file_lists(package, installed);
  return true;
}

}  // namespace kel::modules
