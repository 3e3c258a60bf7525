#pragma once
#include <cstdint>

namespace kel::modules {

// How a successful install ended.
enum class InstallOutcome : uint32_t {
  installed = 0,             // the package is now the current one
  already_installed = 1,     // the same version with the same content was current already
  nothing_for_this_node = 2  // the package has no part for the store's nodes and platform
};

}  // namespace kel::modules
