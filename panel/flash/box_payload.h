#pragma once
// The update payload for a box: a ustar archive of the changed release files with their digest list
// ".kel-payload.sha256" first, then the folders that hold them, then the files, then two zero blocks.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "panel/flash/fat_image.h"
#include "panel/flash/release_info.h"

namespace kel::driver::flash {

// Takes len bytes of the payload; false when they were not taken.
using PayloadSink = std::function<bool(const uint8_t* data, size_t len)>;

// Forms the 512-byte ustar header of one entry (a folder when directory, written without a
// trailing slash) and hands it to sink in one call; false when the sink refuses it, or, with
// nothing handed over, when the name cannot be split into prefix and name or the size does not fit.
bool write_ustar_header(const PayloadSink& sink, const std::string& name, uint64_t size, bool directory);

// Writes the whole payload of paths (in install order) from the image through sink; false with the
// first failure in error (a forbidden path or one missing from the image is found before any byte
// is handed over).
bool write_box_payload(FatImage& image, const ReleaseInfo& release, const std::vector<std::string>& paths,
                       const PayloadSink& sink, std::string* error);

}  // namespace kel::driver::flash
