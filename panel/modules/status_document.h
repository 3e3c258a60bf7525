#pragma once
// The modules status document that the page polls: the job, the scanned packages with their
// plans, every box's modules and the mixer's modules, each module with its state word and, when
// known, its version's settings schema; and whether the installation trusts any module signer and
// holds a box update key.
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "modules/manifest.h"

namespace kel::driver::modules {

// The document of the module manager's state, compact, keys in byte order; texts that are not
// UTF-8 (a box's output) are written with replacement characters. Holds the state lock meanwhile.
std::string build_status_json();
// [{"id":..,"label":..}, ...] in list order.
nlohmann::json modes_json(const std::vector<kel::modules::Mode>& modes);

}  // namespace kel::driver::modules
