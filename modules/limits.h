#pragma once
#include <cstdint>

namespace kel::modules {

// Bounds of one package archive, passed to every package reader.
struct Limits {
  uint32_t max_entries = 4096;             // archive entries (directories included)
  uint64_t max_bytes = 1073741824;         // member content in total, and each member
  uint64_t max_meta_bytes = 1048576;       // each of module.json, MANIFEST.sha256, MANIFEST.sha256.sig
};

// The most inflated bytes a gzip-wrapped archive within the limits can hold.
inline uint64_t gzip_output_cap(const Limits& limits) {
  return (uint64_t(limits.max_entries) + 4) * 1024 + limits.max_bytes;
}

}  // namespace kel::modules
