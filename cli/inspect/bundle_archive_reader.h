#pragma once
// Opens a bundle archive read-only and reads its entries into memory: every file entry listed in
// archive order, the readable ones mapped by name (the last of a name wins), all under fixed caps.
#include <cstdint>
#include <string>

#include "cli/inspect/bundle_entry_map.h"
#include "cli/inspect/bundle_inspection.h"

namespace kel::cli {

struct BundleReadLimits {
  uint64_t entry_max_bytes = 8388608;      // a larger entry is listed, not read
  uint64_t content_max_bytes = 67108864;   // all contents held in the map together
  uint64_t max_entries = 65535;            // file entries listed
};

// Opens the archive at record.zip_path, lists its file entries in record.entries and reads into
// entries those within the limits whose contents come out whole with a matching CRC; sets
// record.archive_opened. False, with nothing listed, when the path is not a non-empty regular file
// that opens as a zip archive.
bool read_bundle_archive(BundleInspection& record, BundleEntryMap& entries, const BundleReadLimits& limits = {});

}  // namespace kel::cli
