/*
 * Fixes the byte layout that the writer and readers in other processes share; a build whose
 * offsets differ stops at the assertions.
 */
#pragma once
#include <cstddef>
#include <cstdint>
#include <type_traits>

#include "common/telemetry/telemetry_page_header.h"
#include "common/telemetry/telemetry_snapshot.h"

namespace kel::driver {

// The whole telemetry page file, 8704 bytes: the header and the snapshot at offset 128.
struct TelemetryPage {
  static constexpr size_t kSize = TelemetryPageHeader::kPageSize;
  static constexpr size_t kSequenceOffset = offsetof(TelemetryPageHeader, sequence);
  static constexpr size_t kSnapshotOffset = 128;

  TelemetryPageHeader header;
  TelemetrySnapshot snapshot;
};

// Trivial copying permits the memset and memcpy used on pages; standard layout makes offsetof
// dependable.
static_assert(std::is_standard_layout_v<TelemetryPage> && std::is_trivially_copyable_v<TelemetryPage>);
// 128 header bytes plus 8576 snapshot bytes.
static_assert(sizeof(TelemetryPage) == 8704);
static_assert(offsetof(TelemetryPage, header) == 0);
static_assert(offsetof(TelemetryPage, snapshot) == TelemetryPage::kSnapshotOffset);
static_assert(TelemetryPage::kSequenceOffset == 64);

}  // namespace kel::driver
