#pragma once
// What a discovered stagebox is doing, condensed from its telemetry reply: build, latency mode,
// rate, audio interface, card health and the owner of its return stream.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "common/discovery/beacon_peer.h"
#include "panel/sources/card_passport.h"
#include "observation/http_reply.h"

namespace kel::driver {

struct BoxTelemetry {
  BeaconPeer peer;
  bool online = false;  // the box answered its telemetry request with 200
  std::string build_stamp;
  std::string latency_mode;
  std::string audio_device;
  std::string audio_card_name;
  std::string return_owner_ip;
  uint64_t sample_rate = 0;
  uint64_t supported_rate_mask = 0;  // bit i: rate i of 44100, 48000, 88200, 96000, 176400, 192000
  uint64_t alsa_channels_in = 0;
  uint64_t alsa_channels_out = 0;
  CardPassport passport;
  int32_t recommended_buffer_frames = 64;
};

// How a probe asks a box: the telemetry reply of the box at ip, no value when it did not answer.
using BoxTelemetryFetch = std::function<std::optional<HttpReply>(const std::string& ip)>;
// How a probe finds the card passport of the box at ip with the given card.
using CardPassportLookup = std::function<CardPassport(const std::string& ip, const std::string& card)>;

inline constexpr int kBoxTelemetryTimeoutMs = 400;
inline constexpr size_t kBoxTelemetryMaxReply = 65536;

// The buffer size the panel recommends: 32, 64 or 128 frames in "low" mode by rate (0 reads as
// 48000), 64, 128 or 256 in every other mode.
int32_t recommended_buffer_frames(uint64_t sample_rate, std::string_view latency_mode);

// Marks t online and fills its strings, numbers and recommended buffer from a telemetry reply
// body; missing keys read as empty and 0. Leaves peer and passport alone.
void read_box_rate_info(std::string_view body, BoxTelemetry& t);

// GET /api/v1/telemetry of the box at ip, port 5106, 400 ms, 64 KiB at most.
std::optional<HttpReply> fetch_box_telemetry(const std::string& ip);

// Probes one box through the given fetch and passport lookup; a box that does not answer 200 reads
// as offline with the defaults, and its passport is not looked up.
BoxTelemetry probe_box_telemetry(const BeaconPeer& box, const BoxTelemetryFetch& fetch, const CardPassportLookup& passport);
// The same through the box HTTP client and the process-wide passport cache.
BoxTelemetry probe_box_telemetry(const BeaconPeer& box);

}  // namespace kel::driver
