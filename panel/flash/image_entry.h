#pragma once
#include <cstdint>
#include <string>

namespace kel::driver::flash {

// One file of a boot-card image's FAT32 partition.
struct ImageEntry {
  std::string path;            // from the partition root, "/" between names, no leading "/"
  uint64_t size = 0;           // bytes, from the directory entry
  uint32_t first_cluster = 0;  // first cluster of the file's chain
};

}  // namespace kel::driver::flash
