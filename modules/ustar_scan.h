#pragma once
// Quick looks at a package file on disk: visit its first regular-file members and stop early.
#include <cstdint>
#include <functional>
#include <string>

#include "modules/limits.h"

namespace kel::modules {

// What a scan visitor tells the scan after a call.
struct ScanControl {
  bool want_bytes = false;  // call again with the member's bytes
  bool finished = false;    // stop the scan now...
  bool success = false;     // ...with this result
};

// Called for each regular-file member with a safe path: bytes is null on the first call and the
// member's content on the second (when asked for); returning false fails the scan at once.
using ScanVisitor =
    std::function<bool(const std::string& path, uint64_t size, const std::string* bytes, ScanControl& control)>;

// Visits up to count entries of the package file at path; false when the file is unreadable, too
// small or large, breaks a header rule, or the visitor or the gzip layer failed.
bool scan_ustar_entries(const std::string& path, const Limits& limits, uint32_t count, const ScanVisitor& visitor);

// True when the file is a package archive holding module.json and MANIFEST.sha256 among its first
// min(max_entries, 256) entries.
bool has_package_ustar_layout(const std::string& path, const Limits& limits);

// Fills out with the package's MANIFEST.sha256.sig member (1..1048576 bytes); false when there is none.
bool read_package_signature_pem(const std::string& path, std::string& out);

}  // namespace kel::modules
