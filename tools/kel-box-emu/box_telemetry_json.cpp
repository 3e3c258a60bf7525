/*
 * Builds the JSON bodies of the box's HTTP service directly as text. FlatObject appends members in
 * call order and passes string values through box_json_text; each document function fills such an
 * object and returns its text. Telemetry mixes the live report, the options and the scripted
 * counters with fixed figures, such as those for processor load and link speed. Nothing is kept
 * between calls.
 */
#include "tools/kel-box-emu/box_telemetry_json.h"

#include <cstdio>

namespace kel::boxemu {
namespace {

constexpr uint32_t kMaskRates[] = {44100, 48000, 88200, 96000, 176400, 192000};

std::string box_json_text(const std::string& text) {
  std::string out = "\"";
  for (const char c : text) {
    // Where char is signed, a byte of 0x80 or more would be negative and pass the test for control
    // characters below; as unsigned it is copied through, which keeps UTF-8 names intact.
    const unsigned char u = static_cast<unsigned char>(c);
    if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else if (u < 0x20) {
      char escaped[8];
      std::snprintf(escaped, sizeof escaped, "\\u%04x", u);
      out += escaped;
    } else {
      out += c;
    }
  }
  return out + "\"";
}

// Keys are written without escaping, and raw values without quotes, so both must already be valid
// in JSON.
class FlatObject {
 public:
  void text(const char* key, const std::string& value) { member(key, box_json_text(value)); }
  void number(const char* key, uint64_t value) { member(key, std::to_string(value)); }
  void raw(const char* key, const std::string& value) { member(key, value); }
  std::string str() const { return out_ + "}"; }

 private:
  void member(const char* key, const std::string& value) {
    // The text starts as a lone brace, so a size above 1 means a member is already there and a
    // comma is due.
    out_ += out_.size() > 1 ? ",\"" : "\"";
    out_ += key;
    out_ += "\":";
    out_ += value;
  }
  std::string out_ = "{";
};

}  // namespace

std::string box_telemetry_json(const BoxReport& r, const BoxOptions& options, const ScriptedTelemetryCounters& scripted) {
  // Bit i stands for kMaskRates[i]: options with 48000 and 96000 set bits 1 and 3, which gives 10.
  // Rates outside the table add nothing.
  uint64_t mask = 0;
  for (size_t i = 0; i < sizeof kMaskRates / sizeof kMaskRates[0]; ++i)
    for (const BoxRate& rate : options.rates)
      if (rate.rate == kMaskRates[i]) mask |= uint64_t{1} << i;
  // With no configured rate in the table, the present rate supplies the bit; if that is not in the
  // table either, the mask stays 0.
  if (mask == 0)
    for (size_t i = 0; i < sizeof kMaskRates / sizeof kMaskRates[0]; ++i)
      if (r.rate == kMaskRates[i]) mask |= uint64_t{1} << i;
  // Whole blocks per second, rounded down: 48000 at 64 frames gives 750. A block size of zero
  // would divide by zero, so it reports 0.
  const uint64_t fps = r.frames != 0 ? r.rate / r.frames : 0;
  FlatObject o;
  o.raw("ok", "true");
  o.text("node_id", r.name);
  o.text("build_stamp", options.build_stamp);
  o.text("model", r.model);
  o.text("audio_device", "hw:" + r.model + ",0");
  o.text("audio_card_name", r.card);
  o.number("sample_rate", r.rate);
  o.number("supported_rate_mask", mask);
  o.number("alsa_channels_in", r.inputs);
  o.number("alsa_channels_out", r.outputs);
  o.raw("alsa_open", "true");
  o.number("capture_fps", fps);
  o.text("latency_mode", r.low_latency ? "low" : "reserve");
  // Owner state 0 reports an empty address and port 0, whatever the owner fields still hold.
  o.text("return_owner_ip", r.owner.state != 0 ? emu::ipv4_string(r.owner.address) : std::string());
  o.number("return_owner_port", r.owner.state != 0 ? r.owner.port : 0);
  o.number("alsa_xruns", scripted.alsa_xruns);
  o.number("read_errors", scripted.read_errors);
  o.number("playback_xruns", scripted.playback_xruns);
  o.number("playback_drift_flushes", 0);
  o.number("playback_drift_skips", 0);
  o.number("playback_drift_inserts", 0);
  o.number("playback_concealed", r.playback.missing_slices);
  o.number("packets_sent", r.counters.capture_datagrams);
  o.number("packets_lost", r.playback.sequence_gaps + scripted.packets_lost);
  o.number("packets_received", r.playback.datagrams);
  o.number("rejected_return_datagrams", r.counters.playback_foreign);
  o.number("device_reconnects", scripted.device_reconnects);
  o.number("depth_resets", r.counters.playout_resets);
  o.number("link_flaps", 0);
  o.number("hw_crc_errors", scripted.hw_crc_errors);
  o.number("ber_errors", scripted.ber_errors);
  // Unlike the other counters, this key is left out altogether while its value is zero.
  if (scripted.alsa_xruns_in_run != 0) o.number("alsa_xruns_in_run", scripted.alsa_xruns_in_run);
  o.number("hw_missed_errors", 0);
  o.raw("cpu_load", "0.05");
  o.raw("cpu_temp_c", "45.5");
  o.number("network_speed_mbps", 1000);
  o.number("link_duplex", 1);
  o.number("ptp_lock_state", 0);
  o.raw("ptp_offset_ns", "0");
  o.raw("ptp_drift_ppb", "0");
  o.number("recommended_buffer_frames", r.frames);
  // A negative elapsed time would turn into a huge number in the unsigned cast, so it is reported
  // as 0.
  o.number("uptime_ms", r.elapsed_ms > 0 ? static_cast<uint64_t>(r.elapsed_ms) : 0);
  return o.str();
}

std::string box_health_json(const BoxReport& r) {
  FlatObject o;
  o.raw("ok", "true");
  o.text("node_id", r.name);
  return o.str();
}

std::string box_card_json(const BoxReport& r, const BoxOptions& options) {
  FlatObject verdict;
  verdict.text("summary", options.passport.summary);
  verdict.text("profile", options.passport.profile);
  verdict.text("latency", options.passport.latency);
  verdict.text("runtime", options.passport.runtime);
  FlatObject o;
  o.raw("ok", "true");
  o.text("card", r.card);
  o.text("audio_device", "hw:" + r.model + ",0");
  // The verdict is already a finished object, so it goes in raw; text would turn it into a quoted
  // string.
  o.raw("verdict", verdict.str());
  if (!options.diag.passport_build_stamp.empty()) o.text("build_stamp", options.diag.passport_build_stamp);
  return o.str();
}

}  // namespace kel::boxemu
