#pragma once
// What makes a boot-card image a stagebox release: its name from version.json and its release
// list .kel-release/MANIFEST.sha256 (one "<64-character digest>  <path>" per line).
#include <cstddef>
#include <functional>
#include <map>
#include <string>

#include "panel/flash/fat_image.h"

namespace kel::driver::flash {

struct ReleaseInfo {
  std::string release;                       // from version.json; empty when the image has none
  std::map<std::string, std::string> files;  // release path -> digest text as the list writes it
  bool is_signed = false;                    // the image holds .kel-release/MANIFEST.sha256.sig
};

inline constexpr size_t kMaxVersionJsonBytes = 64 * 1024;
inline constexpr size_t kMaxReleaseListBytes = 16 * 1024 * 1024;

// Checks that the opened image is a complete stagebox release and fills info; false with the
// reason in error (info then holds partial results that the caller discards).
bool read_release(FatImage& image, ReleaseInfo& info, std::string* error);

// Reads the lines of a release list text into files, each path checked with image_has; false with
// the reason in error when a listed path is missing or no line counts.
bool parse_release_list(const std::string& text, const std::function<bool(const std::string&)>& image_has,
                        std::map<std::string, std::string>& files, std::string* error);

// The "release" string member of a version.json text, read without unescaping; empty when absent.
std::string release_name_from_version_json(const std::string& text);

}  // namespace kel::driver::flash
