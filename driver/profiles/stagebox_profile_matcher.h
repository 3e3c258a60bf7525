#pragma once
#include <cstdint>
#include <string_view>

#include "driver/profiles/stagebox_profile.h"

namespace kel::driver {

// The profile for a box's reported model text (any bytes, may be empty) at a sample rate with the
// box's channel counts; variant "hybrid" selects the UltraLite-mk3 Hybrid. Any text no rule knows
// gives the generic profile named after it; never fails.
StageboxProfile match_stagebox_profile(std::string_view name, uint32_t rate, uint16_t input_count,
                                       uint16_t output_count, std::string_view variant = {});

// The model id the matcher picks for these inputs (one of profile_model_ids()): an exact id, else
// the first row in match priority whose keywords hold; an empty view when it picks the generic
// profile. The rate plays no part in the choice.
std::string_view resolve_stagebox_profile_id(std::string_view name, uint16_t input_count,
                                             uint16_t output_count, std::string_view variant = {});

// The table row whose model id is exactly id, built at rate; the generic profile named id (with
// the two counts) when no row carries that id.
StageboxProfile build_profile_by_id(std::string_view id, uint32_t rate, uint16_t input_count,
                                    uint16_t output_count);

}  // namespace kel::driver
