#pragma once
// Writes chosen members of a verified package into a folder, after checking every member again
// against the verified list (same size, same digest).
#include <functional>
#include <string>

#include "modules/limits.h"
#include "modules/package.h"
#include "modules/package_reader.h"

namespace kel::modules {

// Decides about one member path; must answer the same way each time for the same path.
using MemberFilter = std::function<bool(const std::string& path)>;

// Walks the package again: members the select filter accepts are written under target_dir with
// mode 0755 (executable filter) or 0644; true when the archive matched the verified list and every
// selected member was written, false with one message. What a failure leaves is the caller's to
// remove (extract into a scratch folder).
bool extract_package(const PackageReader& reader, const Package& package, const MemberFilter& select,
                     const MemberFilter& executable, const std::string& target_dir, const Limits& limits,
                     std::string* error);

}  // namespace kel::modules
