#pragma once
// The contents of a bundle's readable entries by exact name, in byte order of the names.
#include <map>
#include <string>

namespace kel::cli {

using BundleEntryMap = std::map<std::string, std::string>;

}  // namespace kel::cli
