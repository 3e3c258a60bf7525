#pragma once
#include <cstddef>
#include <cstdint>

namespace kel::driver {

// Kinds of real-time events recorded in an EventRing.
enum EventKind : uint16_t {
  kEventHostSkip = 1,
  kEventInputUnderrun = 2,
  kEventTrim = 3,
  kEventRebase = 4,
  kEventMarginGrowth = 5,
  kEventRxPause = 6,
  kEventTxPause = 7,
  kEventConcealStart = 16,
  kEventConcealEnd = 17,
  kEventTargetGrowth = 18,
  kEventDmaUnderrun = 19,
  kEventCaptureXrun = 20,
  kEventCaptureGap = 21,
  kEventConcealRing = 22,
  kEventConcealAlsa = 23,
  kEventConcealRxAge = 24,
  kEventDropped = 32,
};

// One event: wall-clock time in ns since 1970, a kind-specific value and the kind.
struct EventRecord {
  int64_t t_ns = 0;
  uint32_t value = 0;
  uint16_t kind = 0;
  uint16_t reserved = 0;  // always 0
};

static_assert(sizeof(EventRecord) == 16);
static_assert(offsetof(EventRecord, t_ns) == 0 && offsetof(EventRecord, value) == 8 &&
              offsetof(EventRecord, kind) == 12 && offsetof(EventRecord, reserved) == 14);

// The name dumps print for a kind; "unknown" for kinds without one.
const char* event_kind_name(uint16_t kind);

// True for events that deserve an incident: kinds 1, 2, 4, 5, 6, 7, and 3 with a non-zero value.
bool is_incident_worthy(uint16_t kind, uint32_t value);

}  // namespace kel::driver
