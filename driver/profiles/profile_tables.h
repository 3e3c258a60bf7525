#pragma once
#include <cstdint>
#include <span>
#include <string_view>

#include "driver/profiles/profile_row.h"

namespace kel::driver {

// The sample rates of interfaces that run up to 96 kHz.
inline constexpr uint32_t kRatesTo96k[] = {44100, 48000, 88200, 96000};

// The rows of the MOTU and TASCAM interfaces.
std::span<const ProfileRow> motu_tascam_profile_rows();
// The rows of the RME interfaces.
std::span<const ProfileRow> rme_profile_rows();
// The rows of the Focusrite, Behringer and Roland interfaces.
std::span<const ProfileRow> focusrite_behringer_roland_profile_rows();

// The row whose model_id is exactly id (case included); null when no table holds one.
const ProfileRow* find_profile_row(std::string_view id);

// Every row of every table in the order the matcher tries them: ascending match priority.
std::span<const ProfileRow* const> profile_rows_by_priority();

}  // namespace kel::driver
