#pragma once
#include <cstdint>

namespace kel::driver {

// Who owns a box's outputs, as this host sees it.
enum class ReturnState : uint8_t {
  Unknown = 0,
  Owner = 1,   // this host owns the box's outputs
  Denied = 2,  // another host owns them
};

}  // namespace kel::driver
