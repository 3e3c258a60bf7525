#pragma once
// The check of a mounted boot card against its own SHA-256 release list, and the record of it,
// manifest_verification.json.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/fs/card_root.h"

namespace kel::cli {

// One usable line of a release list: the listed digest in lower case and the path below the root.
struct ReleaseListLine {
  std::string digest;
  std::string path;
};

// What checking the listed files gave.
struct OfflineManifestCheck {
  std::string manifest;  // the list used: ".kel-release/MANIFEST.sha256" or ".kel-flash/hashes"
  uint64_t checked = 0;
  uint64_t matched = 0;
  std::vector<std::string> missing;
  std::vector<std::string> mismatched;
};

// The line's digest and path (sha256sum's text or binary layout, a leading "./" removed); no value
// for a blank line, a comment, a short line, a digest that is not hexadecimal, or a path that is
// empty, holds "..", or begins with "/" or "\".
std::optional<ReleaseListLine> parse_release_list_line(std::string_view line);

// The 64 lower-case hexadecimal digits of the SHA-256 of everything read from fd (read to its end
// in 64 KiB blocks); the empty text when a read fails.
std::string sha256_fd_hex(int fd);

// Checks every file the card's list names (MANIFEST.sha256 preferred over the flash hash list);
// no value when the card holds neither list or it cannot be opened.
std::optional<OfflineManifestCheck> check_offline_manifest(const kel::fs::CardRoot& card);

// The manifest_verification.json text of a check, laid out line by line.
std::string manifest_verification_text(const OfflineManifestCheck& check);

// Checks the card and writes its record as manifest_verification_<folder>_<steady ns>.json into
// record_dir; the record's path, or the empty text when the card has no list or nothing was written.
std::string verify_offline_manifest(const kel::fs::CardRoot& card, const std::string& folder_name,
                                    const std::string& record_dir);

}  // namespace kel::cli
