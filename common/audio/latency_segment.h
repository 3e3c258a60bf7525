#pragma once
#include <cstdint>

namespace kel::driver {

// One stretch of the audio path's latency: how many frames and microseconds it adds, how sure
// that value is and where it comes from. A not-a-number frames or us means the stretch has no value.
struct LatencySegment {
  // Segment names by id; an id above 15 prints as "invalid".
  enum Id : uint8_t {
    kHostOutBuffer = 0,
    kHostOutSafety = 1,
    kSendPacketize = 2,
    kNetDown = 3,
    kBoxPlayoutTarget = 4,
    kAlsaPlayback = 5,
    kCardTransportOut = 6,
    kDacFilter = 7,
    kAdcFilter = 8,
    kCardTransportIn = 9,
    kAlsaCapture = 10,
    kCapturePacketize = 11,
    kNetUp = 12,
    kMacRxMargin = 13,
    kHostInBuffer = 14,
    kHostInSafety = 15,
  };
  // Origin names by origin; 6 or more prints as "unknown".
  enum Origin : uint8_t {
    kSetting = 0,
    kActualGeometry = 1,
    kDatasheet = 2,
    kMeasured = 3,
    kObserved = 4,
    kEstimated = 5,
    kUnknown = 6,
  };

  uint8_t id = 0;
  double frames = 0.0;
  double us = 0.0;
  double unc_us = 0.0;
  uint8_t origin = kUnknown;
  const char* note = "";
  uint8_t additive = 1;
};

// The name of a segment id ("host_out_buffer" ... "host_in_safety"), "invalid" above 15.
const char* latency_segment_name(uint8_t id);
// The name of an origin ("setting" ... "estimated"), "unknown" for 6 or more.
const char* latency_origin_name(uint8_t origin);

}  // namespace kel::driver
