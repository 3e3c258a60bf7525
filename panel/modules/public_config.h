#pragma once
// A module configuration as it may leave the module manager: without the private keys through
// which the manager and the boxes mark a module switched off.
#include <nlohmann/json.hpp>

namespace kel::driver::modules {

inline constexpr char kDisabledReasonKey[] = "_disabled_reason";
inline constexpr char kUserDisabledKey[] = "_user_disabled";

// A copy of an object without "_disabled_reason" and "_user_disabled"; an empty object for any
// value that is not an object.
nlohmann::json public_config(const nlohmann::json& value);

}  // namespace kel::driver::modules
