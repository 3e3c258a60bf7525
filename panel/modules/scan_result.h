#pragma once
// What the last scan found: the packages of one folder with their install plans, every box's
// module inventory and the local mixer's modules.
#include <map>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "modules/installed_module.h"
#include "modules/package.h"
#include "panel/modules/box_inventory.h"

namespace kel::driver::modules {

// One package file of the scanned folder.
struct PackageEntry {
  std::string file;                          // display name
  std::string path;                          // full path of the file; the install job installs from it
  bool ok = false;                           // the package verified
  std::string error;                         // verification error, empty when ok
  kel::modules::Package package;             // meaningful only when ok
  std::map<std::string, std::string> plan;   // "mixer" or a box address to an outcome word
};

struct ScanResult {
  std::vector<PackageEntry> packages;
  std::vector<BoxInventory> boxes;                       // one per discovered box, in discovery order
  bool mixer_enabled = false;                            // this machine has a mixer side
  bool mixer_reached = false;                            // the mixer's own module list was taken
  std::vector<kel::modules::InstalledModule> mixer_modules;
  std::map<std::string, std::string> mixer_states;       // module id to state word
  std::map<std::string, nlohmann::json> mixer_configs;   // module id to its non-empty public configuration
  // (module id, version text) to the settings schema of that version, from the scanned packages
  // and the mixer store's current packages.
  std::map<std::pair<std::string, std::string>, nlohmann::json> settings_schemas;
};

}  // namespace kel::driver::modules
