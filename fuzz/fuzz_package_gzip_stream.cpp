// links: kel_modules
// Feeds arbitrary bytes to the package gzip layer: it must deliver no byte after a failure, keep
// its first error, and never inflate past its output cap.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "modules/package_gzip_stream.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  size_t at = 0;
  const kel::modules::PackageReader source = [&](uint8_t* buffer, uint64_t capacity) -> uint64_t {
    const uint64_t n = std::min<uint64_t>({capacity, size - at, 1 + (at % 977)});
    std::memcpy(buffer, data + at, n);
    at += n;
    return n;
  };
  const uint64_t cap = 1 << 20;
  kel::modules::PackageGzipStream stream(source, cap);
  std::vector<uint8_t> buffer(70000);
  uint64_t total = 0;
  std::string first_error;
  for (int i = 0; i < 100000; ++i) {
    const uint64_t n = stream.read(buffer.data(), 1 + (i * 7919) % buffer.size());
    if (n == 0) break;
    total += n;
    if (stream.failed()) std::abort();
  }
  first_error = stream.error();
  if (stream.failed() != !first_error.empty()) std::abort();
  const bool gzip = size >= 2 && data[0] == 0x1F && data[1] == 0x8B;
  if (gzip && total > cap) std::abort();
  if (!gzip && total != size) std::abort();
  if (stream.read(buffer.data(), 1) != 0 || stream.error() != first_error) std::abort();
  return 0;
}
