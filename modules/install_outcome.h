#pragma once
#include <cstdint>

namespace kel::modules {

// How a successful install ended.
enum class InstallOutcome : uint32_t {
  installed = 0,             // the package is now the current one
  already_installed = 1,     // the same version with the same content was current already
  nothing_for_this_node = 2  // the package has no part for the store's nodes and platform
};

// The outcome's word: "installed", "already_installed" or "nothing_for_this_node".
inline const char* install_outcome_name(InstallOutcome outcome) {
  switch (outcome) {
    case InstallOutcome::already_installed: return "already_installed";
    case InstallOutcome::nothing_for_this_node: return "nothing_for_this_node";
    case InstallOutcome::installed: break;
  }
  return "installed";
}

}  // namespace kel::modules
