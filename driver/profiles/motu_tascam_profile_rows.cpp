#include <array>

#include "driver/profiles/profile_tables.h"

namespace kel::driver {
namespace {

// Profile rows of the MOTU and TASCAM interfaces, in id-map order.
constexpr std::array<ProfileRow, 0> kMotuTascamRows{};

static_assert(profile_rows_are_well_formed(kMotuTascamRows));

}  // namespace

std::span<const ProfileRow> motu_tascam_profile_rows() { return kMotuTascamRows; }

}  // namespace kel::driver
