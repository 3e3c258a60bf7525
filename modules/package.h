#pragma once
// A verified module package: its manifest, its members with their digests, and its signer.
#include <cstdint>
#include <string>
#include <vector>

#include "modules/manifest.h"

namespace kel::modules {

struct PackageFile {
  std::string path;    // member path as the archive gives it
  uint64_t size = 0;
  std::string sha256;  // 64 lower-case hexadecimal characters
};

struct Package {
  Manifest manifest;
  std::vector<PackageFile> files;  // every regular-file member, in archive order
  std::string signer;
};

// True when both lists hold the same member paths with the same digests in the same order (sizes
// are not compared).
bool same_file_lists(const Package& a, const Package& b);

}  // namespace kel::modules
