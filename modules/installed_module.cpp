/*
 * Turns a package's manifest and signer into the descriptive fields of an installed-module record.
 */
#include "modules/installed_module.h"

namespace kel::modules {

void fill_from_package(InstalledModule& info, const Package& package) {
  const Manifest& m = package.manifest;
  info.name = m.name;
  info.version = m.version_text;
  info.signer = package.signer;
  info.default_mode = m.default_mode;
  info.modes = m.modes;
  info.requirements = m.requirements;
  // Cleared first because the loop can only set them, and info may still hold an earlier package's
  // flags.
  info.has_box_parts = false;
  info.has_mixer_parts = false;
  for (const Part& part : m.parts) {
    if (part.node == Node::box)
      info.has_box_parts = true;
    else
      info.has_mixer_parts = true;
  }
}

}  // namespace kel::modules
