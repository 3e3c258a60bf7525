#pragma once
// The mixer server's module list (the reply of GET /api/modules) read onto the local store's
// records: what the server says overrides, what it does not say keeps the store's values.
#include <map>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "modules/installed_module.h"

namespace kel::driver::modules {

// Fills modules with one record per element of the document's "modules" array that is an object
// with a string "id", in order, started from the local record of that id when there is one, and
// states with each module's state word. A member of the wrong JSON type reads as absent. Both
// outputs are emptied first; they stay empty when the document has no "modules" array.
void parse_mixer_modules(const nlohmann::json& document, const std::vector<kel::modules::InstalledModule>& local,
                         std::vector<kel::modules::InstalledModule>& modules,
                         std::map<std::string, std::string>& states);

}  // namespace kel::driver::modules
