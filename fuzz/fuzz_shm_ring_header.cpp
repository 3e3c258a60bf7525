// links: kel_bridge
// The HAL shared-memory ring's header as another process may leave it: arbitrary bytes over the
// header must either be refused or give a ring whose reads and writes stay inside the mapping,
// whatever channel count and frame count are asked for.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "driver/bridge/hal_shm_ring.h"

namespace {

std::vector<uint64_t>& region() {
  static std::vector<uint64_t> words(kel::HALShmRing::kMappingBytes / 8, 0);
  return words;
}

float scratch[kel::HALShmRing::kDataSamples + 1024];

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto* base = reinterpret_cast<unsigned char*>(region().data());
  std::memset(base, 0, kel::HALShmRing::kHeaderBytes);
  const size_t header = size < kel::HALShmRing::kHeaderBytes ? size : kel::HALShmRing::kHeaderBytes;
  std::memcpy(base, data, header);
  // Bytes after the header choose the mapping's apparent size, the channel count and frame counts.
  size_t mapping = kel::HALShmRing::kMappingBytes;
  uint32_t channels = 2, frames = 512;
  if (size >= header + 10) {
    const uint8_t* p = data + header;
    mapping = kel::HALShmRing::kHeaderBytes + (size_t(p[0]) << 16 | size_t(p[1]) << 8 | p[2]) * 4;
    if (mapping > kel::HALShmRing::kMappingBytes) mapping = kel::HALShmRing::kMappingBytes;
    channels = uint32_t(p[3]) | uint32_t(p[4]) << 8;
    frames = uint32_t(p[5]) | uint32_t(p[6]) << 8 | uint32_t(p[7]) << 16;
  }
  uint32_t capacity = 0;
  std::string error;
  const bool valid = kel::HALShmRing::validate_header(base, mapping, capacity, &error);
  kel::HALShmRing ring;
  if (ring.attach(base, mapping, &error) != valid) __builtin_trap();
  if (!valid) return 0;
  if (capacity == 0 || size_t(capacity) * sizeof(float) > mapping - kel::HALShmRing::kHeaderBytes) __builtin_trap();
  // Never more frames than fit the scratch buffer for this channel count.
  const size_t limit = channels ? sizeof(scratch) / sizeof(float) / channels : 0;
  if (frames > limit) frames = uint32_t(limit);
  const uint32_t wrote = ring.write_audio(scratch, frames, channels);
  const uint32_t read = ring.read_audio(scratch, frames, channels);
  if (wrote > capacity || read > capacity) __builtin_trap();
  return 0;
}
