#pragma once
// What the module store tells of one installed module.
#include <string>
#include <vector>

#include "modules/manifest.h"
#include "modules/package.h"

namespace kel::modules {

struct InstalledModule {
  std::string id;
  std::string name;              // the manifest's name
  std::string version;           // the manifest's version text
  std::string previous_version;  // version text of the package kept to roll back to
  std::string signer;
  std::string previous_signer;   // filled by the listing only
  std::string default_mode;
  std::vector<Mode> modes;
  std::vector<Requirement> requirements;  // the manifest's "requires"
  bool has_box_parts = false;    // some part of the manifest is for a box
  bool has_mixer_parts = false;  // some part of the manifest is for mixer, ui or mcp
  bool enabled = true;           // not switched off by the user
  bool valid = false;            // the current package verified and belongs to this module
  std::string error;             // why the current package is not usable
  std::string reason_code;       // machine-readable code for error (never set by the store)
};

// Sets the fields a verified package tells (name, version, signer, modes, requirements, part
// flags); the others keep their values.
void fill_from_package(InstalledModule& info, const Package& package);

}  // namespace kel::modules
