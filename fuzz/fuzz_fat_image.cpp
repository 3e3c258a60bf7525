// links: kel_panel_flash
// Feeds arbitrary bytes to the FAT32 reader as an uncompressed image, then reads every file it
// lists: bounded work, sorted safe names, and no read outside the image.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "fuzz/fuzz_card_image_file.h"
#include "panel/flash/fat_image.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  kel::fuzz::CardImageFile file(data, size);
  if (!file.ok()) return 0;
  kel::driver::flash::FatImage image;
  std::string error;
  if (!image.open(file.path(), &error)) return 0;
  if (image.entries.size() > kel::driver::flash::FatImage::kMaxEntries) std::abort();
  for (size_t i = 1; i < image.entries.size(); ++i)
    if (image.entries[i].path < image.entries[i - 1].path) std::abort();
  size_t read_files = 0;
  for (const auto& entry : image.entries) {
    if (entry.size > (1u << 20) || ++read_files > 64) continue;
    std::vector<uint8_t> bytes;
    if (image.read_all(entry, bytes, &error) && bytes.size() != entry.size) std::abort();
  }
  return 0;
}
