/*
 * Builds the host's eight latency segments and prints segments and observations as JSON text.
 * Every segment starts out blank, with not-a-number values and unknown origin, and is filled only
 * when its inputs are present. The formatters carry that state on by printing null for values that
 * are not finite, so a missing input stays distinct from a real zero.
 */
#include "common/audio/host_latency_segments.h"

#include <cmath>
#include <cstdio>
#include <limits>

namespace kel::driver {
namespace {

constexpr double kNone = std::numeric_limits<double>::quiet_NaN();
// Room for "%.3f" of any double (309 digits, sign, point and three decimals).
constexpr size_t kNumberSize = 320;

// Indexed by segment id, so changing the order changes the names printed for existing ids.
constexpr const char* kSegmentNames[16] = {
    "host_out_buffer",  "host_out_safety",   "send_packetize", "net_down",      "box_playout_target", "alsa_playback",
    "card_transport_out", "dac_filter",      "adc_filter",     "card_transport_in", "alsa_capture",     "capture_packetize",
    "net_up",           "mac_rx_margin",     "host_in_buffer", "host_in_safety",
};
constexpr const char* kOriginNames[6] = {"setting", "actual_geometry", "datasheet", "measured", "observed", "estimated"};

constexpr const char* kNoteHostBuffer = "host IO buffer";
constexpr const char* kNoteOutSafety = "declared SafetyOffset (output)";
constexpr const char* kNoteInSafety = "declared SafetyOffset (input)";
constexpr const char* kNotePacketize = "max(0, packet - IO buffer)";
constexpr const char* kNoteEcho = "echo RTT/2, asymmetry <= RTT/2 (estimated)";
constexpr const char* kNoteNotMeasured = "not measured";
constexpr const char* kNoteRxMargin = "rx margin: half quanta x quantum / 2 + growth";

LatencySegment blank(uint8_t id, const char* note) {
  LatencySegment s;
  s.id = id;
  s.frames = kNone;
  s.us = kNone;
  s.unc_us = 0.0;
  s.origin = LatencySegment::kUnknown;
  s.note = note;
  s.additive = 1;
  return s;
}

// Writes "%.3f" of v, or "null" when v is not finite.
void number_text(char* out, size_t size, double v) {
  if (std::isfinite(v))
    std::snprintf(out, size, "%.3f", v);
  else
    std::snprintf(out, size, "null");
}

}  // namespace

const char* latency_segment_name(uint8_t id) { return id < 16 ? kSegmentNames[id] : "invalid"; }

const char* latency_origin_name(uint8_t origin) { return origin < 6 ? kOriginNames[origin] : "unknown"; }

std::array<LatencySegment, kHostLatencySegments> build_host_latency_segments(const HostLatencyInputs& in) {
  const double rate = double(in.rate);
  const bool known = in.rate != 0 && in.host_buffer_frames != 0;
  // Divides by rate, so set() may run only where the rate is known to be non-zero. At 48000, 480
  // frames give 10000 us.
  auto us_of = [rate](double frames) { return frames * 1e6 / rate; };
  auto set = [&](LatencySegment& s, double frames, double unc_frames, uint8_t origin) {
    s.frames = frames;
    s.us = us_of(frames);
    s.unc_us = us_of(unc_frames);
    s.origin = origin;
  };

  // The positions here are what the out[] indexes below rely on; moving an entry means changing
  // those indexes too.
  std::array<LatencySegment, kHostLatencySegments> out = {
      blank(LatencySegment::kHostOutBuffer, kNoteHostBuffer), blank(LatencySegment::kHostOutSafety, kNoteOutSafety),
      blank(LatencySegment::kSendPacketize, kNotePacketize),  blank(LatencySegment::kNetDown, kNoteEcho),
      blank(LatencySegment::kNetUp, kNoteEcho),               blank(LatencySegment::kMacRxMargin, kNoteRxMargin),
      blank(LatencySegment::kHostInBuffer, kNoteHostBuffer),  blank(LatencySegment::kHostInSafety, kNoteInSafety),
  };

  // A safety offset of 0 is a valid setting and yields 0 frames, whereas a zero rate or host
  // buffer leaves these segments unknown.
  if (known) {
    set(out[0], double(in.host_buffer_frames), 0.0, LatencySegment::kSetting);
    set(out[1], double(in.output_safety_frames), 0.0, LatencySegment::kSetting);
    set(out[6], double(in.host_buffer_frames), 0.0, LatencySegment::kSetting);
    set(out[7], double(in.input_safety_frames), 0.0, LatencySegment::kSetting);
    if (in.packet_frames != 0) {
      // Signed arithmetic keeps a packet smaller than the buffer from wrapping: packet 48 with
      // buffer 64 gives -16, stored as 0, while packet 128 gives 64.
      const int64_t extra = int64_t(in.packet_frames) - int64_t(in.host_buffer_frames);
      set(out[2], double(extra > 0 ? extra : 0), 0.0, LatencySegment::kSetting);
    }
  }

  const double echo = in.echo_rtt_us;
  // The not-a-number test is needed because such a value would pass the comparison with 0.
  if (in.rate == 0 || std::isnan(echo) || echo < 0.0) {
    out[3].note = kNoteNotMeasured;
    out[4].note = kNoteNotMeasured;
  } else {
    // Half the round trip in frames: 1000 us at rate 48000 gives 24 frames, or 500 us each way.
    const double e = echo * 0.5 * rate / 1e6;
    // An infinite echo gets past the test above; it is stopped here and both segments stay
    // unknown, still carrying the echo note.
    if (std::isfinite(e)) {
      // The uncertainty equals the value itself, since the split between the two directions can
      // lie anywhere from nothing to the full round trip.
      for (LatencySegment* s : {&out[3], &out[4]}) set(*s, e, e, LatencySegment::kEstimated);
    }
  }

  // This does not depend on the host buffer being set; a buffer of 0 simply counts as differing
  // from the quantum.
  if (in.rate != 0 && in.quantum_frames != 0) {
    const bool own_quantum = in.host_buffer_frames == in.quantum_frames;
    // When the buffer differs from the quantum, the larger of packet and quantum bounds the error:
    // quantum 64, packet 128 and buffer 256 give 128, marked estimated. With buffer 64 it is 64,
    // marked as a setting.
    const uint32_t unc = (!own_quantum && in.packet_frames > in.quantum_frames) ? in.packet_frames : in.quantum_frames;
    set(out[5], double(in.margin_frames), double(unc),
        own_quantum ? LatencySegment::kSetting : LatencySegment::kEstimated);
  }
  return out;
}

int format_latency_segment(const LatencySegment& s, char* out, size_t size) {
  char frames[kNumberSize];
  char us[kNumberSize];
  char unc[kNumberSize];
  // Unknown origin decides alone, so whatever numbers the segment holds are not printed.
  if (s.origin == LatencySegment::kUnknown) {
    std::snprintf(frames, sizeof frames, "null");
    std::snprintf(us, sizeof us, "null");
    std::snprintf(unc, sizeof unc, "0.000");
  } else {
    // A us value that is not finite also turns frames into null and, below, the uncertainty into
    // 0.000.
    number_text(frames, sizeof frames, std::isfinite(s.us) ? s.frames : kNone);
    number_text(us, sizeof us, s.us);
    number_text(unc, sizeof unc, std::isfinite(s.us) && std::isfinite(s.unc_us) ? s.unc_us : 0.0);
  }
  // Writes members without enclosing braces, so the caller supplies them and can add further
  // members.
  return std::snprintf(out, size, "\"id\":\"%s\",\"frames\":%s,\"us\":%s,\"unc_us\":%s,\"origin\":\"%s\",\"additive\":%s",
                       latency_segment_name(s.id), frames, us, unc, latency_origin_name(s.origin),
                       s.additive ? "true" : "false");
}

bool format_latency_observation(char* out, size_t size, double t_s, uint32_t rate, double margin_frames,
                                double net_frames) {
  // With no room even for the terminator, clearing out[0] on failure would write out of bounds.
  if (size == 0) return false;
  char margin[kNumberSize];
  char net[kNumberSize];
  number_text(margin, sizeof margin, margin_frames);
  number_text(net, sizeof net, net_frames);
  // The single net_frames value is printed twice, for the down and the up direction.
  const int n = std::snprintf(
      out, size,
      "{\"schema\":%d,\"side\":\"%s\",\"t_s\":%.3f,\"rate\":%u,\"observed\":[%s{\"id\":\"%s\",\"frames\":%s}"
      "%s{\"id\":\"%s\",\"frames\":%s}%s{\"id\":\"%s\",\"frames\":%s}]}",
      1, "host", std::isfinite(t_s) ? t_s : 0.0, rate, "", latency_segment_name(LatencySegment::kMacRxMargin), margin,
      ",", latency_segment_name(LatencySegment::kNetDown), net, ",", latency_segment_name(LatencySegment::kNetUp), net);
  // snprintf returns the length without the terminator, so n equal to size already means a cut
  // text: size 100 takes at most 99 characters. Clearing out keeps partial JSON from being used.
  if (n < 0 || size_t(n) >= size) {
    out[0] = '\0';
    return false;
  }
  return true;
}

}  // namespace kel::driver
