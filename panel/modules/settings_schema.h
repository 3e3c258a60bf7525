#pragma once
// A module's settings schema: the file settings.json of the module's schemas part, which tells the
// page the settings a module takes (name, type, default, limits) for its configuration form.
#include <string>

#include <nlohmann/json.hpp>

#include "modules/package.h"

namespace kel::driver::modules {

// The most bytes a settings schema may hold.
inline constexpr uint64_t kMaxSettingsSchemaBytes = 16384;

// The member path of the settings schema: settings.json inside the first schemas part whose entry
// is a folder, or that part's entry itself when it is a file named settings.json; empty when the
// manifest names none.
std::string settings_schema_member(const kel::modules::Manifest& manifest);

// Reads the settings schema of the verified package stored at package_path: the member must be in
// the package's verified list with the same size and digest, hold at most kMaxSettingsSchemaBytes
// and parse to a JSON object whose "properties" is an object. True with schema filled; false with
// an error text (and schema untouched), also when the package has no schema.
bool read_settings_schema(const std::string& package_path, const kel::modules::Package& package,
                          nlohmann::json& schema, std::string* error);

}  // namespace kel::driver::modules
