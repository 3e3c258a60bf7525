#include "common/telemetry/telemetry_page_writer.h"

#include <atomic>
#include <cstring>

// ThreadSanitizer does not model fences and warns about them under GCC; the accesses these fences
// order are the kernel's positioned reads, which it does not see either.
#if defined(__SANITIZE_THREAD__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wtsan"
#endif

namespace kel::driver {
namespace {

using SequenceRef = std::atomic_ref<uint32_t>;
static_assert(SequenceRef::is_always_lock_free, "the sequence is shared between processes");

SequenceRef sequence_of(TelemetryPage* page) { return SequenceRef(page->header.sequence); }

}  // namespace

bool stamp_telemetry_page(TelemetryPage* page) {
  if (page->header.magic == TelemetryPageHeader::kMagic && page->header.size == TelemetryPageHeader::kPageSize)
    return false;
  std::memset(static_cast<void*>(page), 0, sizeof(TelemetryPage));
  const TelemetryPageHeader stamped = TelemetryPageHeader::stamped();
  std::memcpy(&page->header, &stamped, sizeof stamped);
  std::atomic_thread_fence(std::memory_order_release);
  return true;
}

uint32_t begin_telemetry_copy(TelemetryPage* page) {
  SequenceRef seq = sequence_of(page);
  if (seq.load(std::memory_order_acquire) & 1u) seq.fetch_add(1, std::memory_order_acq_rel);
  page->header.magic = TelemetryPageHeader::kMagic;
  page->header.version = TelemetryPageHeader::kVersion;
  page->header.size = TelemetryPageHeader::kPageSize;
  const uint32_t odd = seq.fetch_add(1, std::memory_order_acq_rel) + 1;
  // The odd value must be visible before any byte of the new snapshot.
  std::atomic_thread_fence(std::memory_order_release);
  return odd;
}

uint32_t end_telemetry_copy(TelemetryPage* page) {
  return sequence_of(page).fetch_add(1, std::memory_order_release) + 1;
}

uint32_t publish_telemetry_snapshot(TelemetryPage* page, const TelemetrySnapshot& snapshot) {
  begin_telemetry_copy(page);
  std::memcpy(static_cast<void*>(&page->snapshot), &snapshot, sizeof snapshot);
  return end_telemetry_copy(page);
}

}  // namespace kel::driver
