#include <array>

#include "driver/profiles/profile_tables.h"

namespace kel::driver {
namespace {

// Profile rows of the RME interfaces, in id-map order.
constexpr std::array<ProfileRow, 0> kRmeRows{};

static_assert(profile_rows_are_well_formed(kRmeRows));

}  // namespace

std::span<const ProfileRow> rme_profile_rows() { return kRmeRows; }

}  // namespace kel::driver
