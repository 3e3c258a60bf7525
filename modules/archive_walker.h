#pragma once
// The strict walker of package archives: one pass over a ustar stream (optionally gzip-wrapped)
// that enforces every format rule and the limits and hands each regular file to a sink.
#include <cstdint>
#include <functional>
#include <string>

#include "modules/limits.h"
#include "modules/package_reader.h"

namespace kel::modules {

// Callbacks of one walk; a callback that returns false ends the walk with its own error text
// (error may be null).
struct ArchiveSink {
  std::function<bool(const std::string& path, uint64_t size, std::string* error)> on_entry;
  std::function<bool(const uint8_t* data, uint64_t count, std::string* error)> on_data;  // count <= 65536
  std::function<bool(std::string* error)> on_entry_end;
};

// Reads the whole archive; true when every rule held, false with one message (a failure of the
// gzip layer wins over the walker's own message).
bool walk_archive(const PackageReader& reader, const Limits& limits, const ArchiveSink& sink, std::string* error);

}  // namespace kel::modules
