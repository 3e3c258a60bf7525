/*
 * Formats host latency segments as one-line JSON records and logs them through the device, leaving
 * out a record that does not fit rather than cutting it.
 */
#include "driver/stagebox/latency_report.h"

#include <cstdio>

#include "common/audio/host_latency_segments.h"
#include "driver/core/driver_log.h"
#include "driver/stagebox/stagebox_device.h"

namespace kel::driver {

size_t format_latency_segment_record(char* out, size_t size, uint32_t generation, uint32_t i, uint32_t n,
                                     uint32_t rate, const LatencySegment& segment) {
  char members[200];
  const int m = format_latency_segment(segment, members, sizeof members);
  if (m < 0 || size_t(m) >= sizeof members) return 0;
  const int len = std::snprintf(out, size, "{\"schema\":%d,\"side\":\"%s\",\"gen\":%u,\"i\":%u,\"n\":%u,\"rate\":%u,%s}",
                                1, "host", generation, i, n, rate, members);
  // snprintf returns the length it wanted to write, so a result of size or more means the text was
  // cut and would be broken JSON.
  if (len < 1 || size_t(len) >= size) return 0;
  return size_t(len);
}

size_t report_latency_segments(const HostLatencyInputs& inputs, uint32_t generation, StageboxDevice& device) {
  const auto segments = build_host_latency_segments(inputs);
  size_t logged = 0;
  for (uint32_t i = 0; i < segments.size(); ++i) {
    char record[320];
    // A skipped segment still uses up its i and counts in n, so the hole shows in the log.
    if (format_latency_segment_record(record, sizeof record, generation, i, uint32_t(segments.size()), inputs.rate,
                                      segments[i]) == 0)
      continue;
    device.log().logf("Stagebox#%zu [LatencySeg] %s", device.index(), record);
    ++logged;
  }
  return logged;
}

}  // namespace kel::driver
