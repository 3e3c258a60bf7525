/*
 * Asks one box for its telemetry and condenses the reply into a record. The fetch and the passport
 * lookup are passed in, so the probe itself is not tied to the network; the short overload binds
 * the real ones. The order matters: the body fills the record first, the audio device found there
 * then selects the passport, and the error counters adjust that passport last.
 */
#include "panel/sources/box_telemetry.h"

#include "observation/box_http_client.h"
#include "panel/sources/card_passport_cache.h"
#include "observation/flat_json_scanner.h"
#include "observation/stagebox_service.h"

namespace kel::driver {

int32_t recommended_buffer_frames(uint64_t sample_rate, std::string_view latency_mode) {
  const uint64_t rate = sample_rate == 0 ? 48000 : sample_rate;
  const int32_t factor = rate < 88200 ? 1 : rate < 176400 ? 2 : 4;
  // The shift gives the base of 32 or 64 frames: 96000 has factor 2, so "low" gives 2 << 5 = 64
  // and another mode 2 << 6 = 128.
  return factor << (latency_mode == "low" ? 5 : 6);
}

void read_box_rate_info(std::string_view body, BoxTelemetry& t) {
  t.online = true;
  t.build_stamp = json_scan_string(body, "build_stamp");
  t.latency_mode = json_scan_string(body, "latency_mode");
  t.audio_device = json_scan_string(body, "audio_device");
  t.audio_card_name = json_scan_string(body, "audio_card_name");
  t.return_owner_ip = json_scan_string(body, "return_owner_ip");
  t.sample_rate = json_scan_u64(body, "sample_rate", 0);
  t.supported_rate_mask = json_scan_u64(body, "supported_rate_mask", 0);
  t.alsa_channels_in = json_scan_u64(body, "alsa_channels_in", 0);
  t.alsa_channels_out = json_scan_u64(body, "alsa_channels_out", 0);
  t.recommended_buffer_frames = recommended_buffer_frames(t.sample_rate, t.latency_mode);
}

std::optional<HttpReply> fetch_box_telemetry(const std::string& ip) {
  return http_request("GET", ip, kStageboxHttpPort, kStageboxTelemetryPath, kBoxTelemetryTimeoutMs, "",
                      kBoxTelemetryMaxReply);
}

BoxTelemetry probe_box_telemetry(const BeaconPeer& box, const BoxTelemetryFetch& fetch, const CardPassportLookup& passport) {
  BoxTelemetry t;
  t.peer = box;
  const std::optional<HttpReply> reply = fetch ? fetch(box.ip) : std::nullopt;
  // The peer is already set, so an offline record still tells which box it belongs to.
  if (!reply || reply->status != 200) return t;
  read_box_rate_info(reply->body, t);
  const bool card_open = json_scan_raw(reply->body, "alsa_open") == "true";
  // The counters are summed because the classification only asks whether the total is above 0; a
  // single read error is enough.
  uint64_t errors = 0;
  for (const char* key : {"alsa_xruns", "playback_xruns", "read_errors", "device_reconnects"})
    errors += json_scan_u64(reply->body, key, 0);
  if (passport) t.passport = passport(box.ip, t.audio_device);
  // Without a lookup the passport is empty, and the classification leaves it so.
  classify_card_status(t.passport, card_open, errors);
  return t;
}

BoxTelemetry probe_box_telemetry(const BeaconPeer& box) {
  return probe_box_telemetry(box, fetch_box_telemetry, panel_probe_card_passport_cached);
}

}  // namespace kel::driver
