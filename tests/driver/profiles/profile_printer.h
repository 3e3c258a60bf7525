#pragma once
#include <ostream>

#include "driver/profiles/stagebox_profile.h"

namespace kel::driver {

// Lets test failures show a profile by its names and list sizes instead of raw bytes.
inline void PrintTo(const StageboxProfile& p, std::ostream* os) {
  *os << "{short '" << p.short_name << "' display '" << p.display_name << "' hal '" << p.hal_name
      << "' id '" << p.model_id << "' " << p.inputs.size() << " in, " << p.outputs.size()
      << " out}";
}

}  // namespace kel::driver
