#include <array>

#include "driver/profiles/profile_tables.h"

namespace kel::driver {
namespace {

// Profile rows of the Focusrite, Behringer and Roland interfaces, in id-map order.
constexpr std::array<ProfileRow, 0> kFocusriteBehringerRolandRows{};

static_assert(profile_rows_are_well_formed(kFocusriteBehringerRolandRows));

}  // namespace

std::span<const ProfileRow> focusrite_behringer_roland_profile_rows() { return kFocusriteBehringerRolandRows; }

}  // namespace kel::driver
