#pragma once
#include <span>
#include <string_view>

namespace kel::driver {

// Every vendor:model id a profile row carries, in table order; as many as the tables have rows.
std::span<const std::string_view> profile_model_ids();

// True when id is exactly (case included) the model id of a profile row.
bool is_profile_model_id(std::string_view id);

}  // namespace kel::driver
