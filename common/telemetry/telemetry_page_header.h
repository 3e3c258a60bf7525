#pragma once
#include <cstddef>
#include <cstdint>
#include <type_traits>

namespace kel::driver {

// The first 128 bytes of the telemetry page: what the page is, and the sequence counter that is
// odd while a writer copies a snapshot and even when the snapshot is complete (0 before the first).
struct TelemetryPageHeader {
  static constexpr uint64_t kMagic = 0x4B454C5453484D32ull;  // "KELTSHM2" read as a big-endian number
  static constexpr uint32_t kVersion = 2;
  static constexpr uint32_t kPageSize = 8704;

  uint64_t magic = 0;
  uint32_t version = 0;
  uint32_t size = 0;
  uint8_t reserved1[48] = {};
  uint32_t sequence = 0;
  uint8_t reserved2[60] = {};

  // A header that names a version-2 page of 8704 bytes, with sequence 0.
  static TelemetryPageHeader stamped() {
    TelemetryPageHeader h;
    h.magic = kMagic;
    h.version = kVersion;
    h.size = kPageSize;
    return h;
  }
};

static_assert(std::is_standard_layout_v<TelemetryPageHeader> && std::is_trivially_copyable_v<TelemetryPageHeader>);
static_assert(sizeof(TelemetryPageHeader) == 128);
static_assert(offsetof(TelemetryPageHeader, magic) == 0);
static_assert(offsetof(TelemetryPageHeader, version) == 8);
static_assert(offsetof(TelemetryPageHeader, size) == 12);
static_assert(offsetof(TelemetryPageHeader, reserved1) == 16);
static_assert(offsetof(TelemetryPageHeader, sequence) == 64);
static_assert(offsetof(TelemetryPageHeader, reserved2) == 68);

}  // namespace kel::driver
