#pragma once
#include <cstddef>
#include <cstdint>

#include "common/audio/host_latency_inputs.h"
#include "common/audio/latency_segment.h"

namespace kel::driver {

class StageboxDevice;

// Writes the one-line JSON record of host segment i of n (generation, rate and the segment's
// members) into out; its length, or 0 when the segment or the record does not fit.
size_t format_latency_segment_record(char* out, size_t size, uint32_t generation, uint32_t i, uint32_t n,
                                     uint32_t rate, const LatencySegment& segment);

// Logs the eight host latency segments of inputs as "[LatencySeg]" lines of the device, with
// generation; returns the number of lines logged.
size_t report_latency_segments(const HostLatencyInputs& inputs, uint32_t generation, StageboxDevice& device);

}  // namespace kel::driver
