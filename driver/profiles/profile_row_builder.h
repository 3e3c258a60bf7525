#pragma once
#include <cstdint>

#include "driver/profiles/profile_row.h"
#include "driver/profiles/stagebox_profile.h"

namespace kel::driver {

// Builds the profile of a table row at a sample rate: the reset record with the row's values and
// its runs appended for the rate's band. Never fails (allocation failure propagates).
StageboxProfile build_profile_row(const ProfileRow& row, uint32_t rate);

}  // namespace kel::driver
