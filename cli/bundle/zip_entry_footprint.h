#pragma once
// How many bytes each entry takes in a finished zip file: its local header, data and descriptor
// plus its central directory record, read from the file's central directory.
#include <cstdint>
#include <map>
#include <string>

namespace kel::cli {

// Entry name -> bytes it occupies in the file; false when the file is not a readable single-disk
// zip without zip64 records.
bool read_zip_entry_footprints(const std::string& path, std::map<std::string, uint64_t>* footprints);

// The deflated length (level 6, raw deflate as zip entries hold it) of text; 0 when zlib fails.
uint64_t deflated_length(const std::string& text);

}  // namespace kel::cli
