/*
 * Strips the two switch-off marks from a copy, so the caller's own value still holds them.
 */
#include "panel/modules/public_config.h"

namespace kel::driver::modules {

nlohmann::json public_config(const nlohmann::json& value) {
  if (!value.is_object()) return nlohmann::json::object();
  nlohmann::json copy = value;
  copy.erase(kDisabledReasonKey);
  copy.erase(kUserDisabledKey);
  return copy;
}

}  // namespace kel::driver::modules
