/*
 * Builds the ledger's JSON entries as text, deriving each entry's time and number from the total
 * count alone.
 */
#include "tools/kel-mixer-emu/mixer_xrun_ledger.h"

#include <algorithm>

namespace kel::mixeremu {

std::string xrun_ledger_entries_member(uint64_t xruns, uint32_t max_entries, int64_t now_ns) {
  const uint64_t shown = std::min<uint64_t>(xruns, max_entries);
  if (shown == 0) return {};
  constexpr int64_t kSpacingNs = 1'000'000;
  std::string out = ",\"entries\":[";
  for (uint64_t i = 0; i < shown; ++i) {
    // With 5 xruns and 3 shown, seq runs 3, 4, 5 at 2, 1 and 0 ms before now.
    const int64_t at = now_ns - static_cast<int64_t>(shown - 1 - i) * kSpacingNs;
    out += (i ? "," : "") + std::string("{\"monotonic_ns\":") + std::to_string(at > 0 ? at : 0) +
           ",\"cause\":\"network_underrun\",\"frames\":64,\"seq\":" + std::to_string(xruns - shown + i + 1) + "}";
  }
  return out + "]";
}

}  // namespace kel::mixeremu
