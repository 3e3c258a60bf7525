/*
 * Tells the generic profile apart by its names alone; the model id and channels don't count.
 */
#include "driver/profiles/stagebox_profile.h"

namespace kel::driver {

bool is_generic_profile(const StageboxProfile& profile) {
  if (profile.short_name == "generic") return true;
  return profile.short_name == profile.display_name && profile.display_name == profile.hal_name;
}

}  // namespace kel::driver
