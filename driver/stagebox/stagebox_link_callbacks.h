#pragma once
#include <cstdint>
#include <functional>

#include "driver/stagebox/return_state.h"

namespace kel::driver {

// What a transport tells its device from its own threads; each is invoked outside the transport's locks.
struct StageboxLinkCallbacks {
  // The box answered the output claim differently; owner is the box's owner text (may be empty).
  std::function<void(ReturnState state, const char* owner)> return_changed;
  // The data socket was bound to an interface (0: unbound).
  std::function<void(uint32_t interface_index)> interface_bound;
};

}  // namespace kel::driver
