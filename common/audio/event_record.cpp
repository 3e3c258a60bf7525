/*
 * Maps raw kind numbers through two stateless switches: one gives the text for a dump, the other
 * decides from kind and value whether an incident is due.
 */
#include "common/audio/event_record.h"

namespace kel::driver {

// The results are string literals, so they stay valid for the whole program and nobody frees them.
const char* event_kind_name(uint16_t kind) {
  switch (kind) {
    case kEventHostSkip: return "host_skip";
    case kEventInputUnderrun: return "input_underrun";
    case kEventTrim: return "trim";
    case kEventRebase: return "rebase";
    case kEventMarginGrowth: return "margin_growth";
    case kEventRxPause: return "rx_pause";
    case kEventTxPause: return "tx_pause";
    case kEventConcealStart: return "conceal_start";
    case kEventConcealEnd: return "conceal_end";
    case kEventTargetGrowth: return "target_growth";
    case kEventDmaUnderrun: return "dma_underrun";
    case kEventCaptureXrun: return "capture_xrun";
    case kEventCaptureGap: return "capture_gap";
    case kEventConcealRing: return "conceal_ring";
    case kEventConcealAlsa: return "conceal_alsa";
    case kEventConcealRxAge: return "conceal_rx_age";
    case kEventDropped: return "dropped";
    default: return "unknown";
  }
}

bool is_incident_worthy(uint16_t kind, uint32_t value) {
  switch (kind) {
    case kEventHostSkip:
    case kEventInputUnderrun:
    case kEventRebase:
    case kEventMarginGrowth:
    case kEventRxPause:
    case kEventTxPause: return true;
    // Only here does the value count: a trim of 0 returns false and one of 1 returns true, while
    // the kinds above return true even with 0.
    case kEventTrim: return value != 0;
    default: return false;
  }
}

}  // namespace kel::driver
