#pragma once
// A read-only reader of the FAT32 partition of an uncompressed boot-card image: it checks the boot
// sector, lists every file of the tree once when opened, and streams one file along its cluster
// chain. Every cluster number, depth, chain length and entry count in the image is bounded.
#include <cstdint>
#include <functional>
#include <string>
#include <unordered_set>
#include <vector>

#include "panel/flash/image_entry.h"

namespace kel::driver::flash {

class FatImage {
 public:
  static constexpr uint32_t kMaxDepth = 16;
  static constexpr uint32_t kMaxDirectoryClusters = 65536;
  static constexpr size_t kMaxEntries = 262144;
  static constexpr uint64_t kReadRunBytes = 1 << 20;   // most bytes handed to a read's sink at once
  static constexpr uint32_t kFatWindowEntries = 16384;  // table entries read at once while streaming

  FatImage() = default;
  ~FatImage();
  FatImage(const FatImage&) = delete;
  FatImage& operator=(const FatImage&) = delete;

  // Opens the image, finds its FAT32 partition and lists its files; false with the reason in error.
  bool open(const std::string& path, std::string* error);
  // The entry with exactly this path (byte comparison), or null.
  const ImageEntry* find(const std::string& path) const;
  // Streams the file to sink, in runs of clusters that lie next to each other on the image (at most
  // kReadRunBytes, or one cluster when that is larger, per call); false with the reason in error.
  // A chain that leaves the table, comes back to a cluster or needs more clusters than the
  // partition has is refused before the sink gets a byte.
  bool read(const ImageEntry& entry, const std::function<bool(const uint8_t*, size_t)>& sink, std::string* error);
  // Reads the whole file into out (cleared first); false with the reason in error.
  bool read_all(const ImageEntry& entry, std::vector<uint8_t>& out, std::string* error);

  int fd = -1;
  uint64_t part_offset = 0;
  uint32_t bytes_per_sector = 0;
  uint32_t sectors_per_cluster = 0;
  uint32_t reserved_sectors = 0;
  uint32_t fat_count = 0;
  uint32_t fat_sectors = 0;
  uint32_t root_cluster = 0;
  uint64_t data_offset = 0;
  uint64_t cluster_bytes = 0;
  uint32_t max_cluster = 0;
  std::string label;
  std::vector<ImageEntry> entries;

 private:
  bool walk(uint32_t first_cluster, const std::string& prefix, uint32_t depth, std::string* error);
  uint64_t cluster_offset(uint32_t cluster) const;
  uint32_t next_cluster(uint32_t cluster) const;
  // Follows the chain as far as the entry's size reaches; false with the reason when it leaves the
  // table, meets a cluster twice or is longer than the partition's cluster count.
  bool chain_is_sound(const ImageEntry& entry, const std::function<uint32_t(uint32_t)>& next_of,
                      std::string* error) const;
  bool read_at(uint64_t offset, uint8_t* buf, size_t len) const;

  std::unordered_set<uint32_t> walked_clusters_;  // every directory cluster read while listing
  size_t listed_names_ = 0;                       // files and directories met while listing
};

}  // namespace kel::driver::flash
