/*
 * Turns an announced geometry into the rate and channel counts a device runs with, and a rate mask
 * into the sorted list of rates it offers.
 */
#include "driver/stagebox/stagebox_geometry_rule.h"

#include <algorithm>

namespace kel::driver {

EffectiveGeometry effective_geometry(const StageboxGeometry& g) {
  EffectiveGeometry e;
  e.rate = g.rate != 0 ? g.rate : 48000;
  e.inputs = g.inputs != 0 ? capped_stagebox_channels(g.inputs) : (e.rate < 88200 ? 18 : 14);
  e.outputs = g.outputs != 0 ? capped_stagebox_channels(g.outputs) : 14;
  const int f = StageboxGeometry::rate_index(e.rate);
  // A negative index means the rate has no per-rate entry, so the counts chosen above stand.
  if (f >= 0 && g.per_rate_inputs[f] != 0) {
    e.inputs = capped_stagebox_channels(g.per_rate_inputs[f]);
    e.outputs = capped_stagebox_channels(g.per_rate_outputs[f]);
  }
  return e;
}

size_t stagebox_rate_list(uint8_t rate_mask, uint32_t rate, double out[3]) {
  const bool has48 = (rate_mask & 0x02) != 0;
  const bool has96 = (rate_mask & 0x08) != 0;
  uint32_t list[3];
  size_t n = 0;
  if (rate_mask == 0 || has48) list[n++] = 48000;
  if (rate_mask == 0 || has96) list[n++] = 96000;
  // Mask 0x02 with rate 44100 gives 44100 and 48000; the current rate is added only when absent.
  if (std::find(list, list + n, rate) == list + n) list[n++] = rate;
  std::sort(list, list + n);
  for (size_t i = 0; i < n; ++i) out[i] = double(list[i]);
  return n;
}

}  // namespace kel::driver
