/*
 * Builds a status reply as one string by appending members in a fixed sequence. A small writer
 * refers to the output and remembers whether a comma is due, so the nested object gets a second
 * writer on the same string with its own comma state. Integers and booleans go through overloads
 * picked by argument type, while floating-point values and text are formatted by separate steps
 * first.
 */
#include "driver/bridge/driver_telemetry_json.h"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <string_view>

#include "common/text/json_escape.h"
#include "common/text/utf8_repair.h"

namespace kel::driver {
namespace {

// Appends the members of one JSON object, a comma before all but the first.
class ObjectWriter {
 public:
  explicit ObjectWriter(std::string& out) : out_(out) {}

  void key(std::string_view name) {
    if (!first_) out_ += ',';
    first_ = false;
    out_ += '"';
    // Names are copied without escaping, so they must hold no quote, backslash or control
    // character.
    out_ += name;
    out_ += "\":";
  }
  void put(std::string_view name, uint64_t value) {
    key(name);
    out_ += std::to_string(value);
  }
  void put(std::string_view name, int32_t value) {
    key(name);
    out_ += std::to_string(value);
  }
  void put(std::string_view name, bool value) {
    key(name);
    out_ += value ? "true" : "false";
  }
  void put_float(std::string_view name, double value) {
    key(name);
    out_ += format_json_float(value);
  }
  // Has its own name because a char pointer handed to put would convert to bool and print true.
  void put_text(std::string_view name, std::string_view value) {
    key(name);
    out_ += '"';
    out_ += json_escape(repair_utf8(value));
    out_ += '"';
  }

 private:
  std::string& out_;
  bool first_ = true;
};

}  // namespace

std::string format_json_float(double value) {
  if (!std::isfinite(value)) return "null";
  char buffer[32];
  // Six significant digits: 0.25 gives 0.25 and 1234567 gives 1.23457e+06, so even the longest
  // exponent form fits the 32 bytes.
  const auto result = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::general, 6);
  if (result.ec != std::errc()) return "null";
  return std::string(buffer, result.ptr);
}

std::string driver_telemetry_json(const DriverTelemetry& t) {
  std::string out;
  out.reserve(640);
  out += '{';
  ObjectWriter w(out);
  w.put("tx_packets", t.tx_packets);
  w.put("rx_packets", t.rx_packets);
  w.put("underruns", t.underruns);
  w.put("overruns", t.overruns);
  w.put("send_errors", t.send_errors);
  w.put_float("tx_peak", t.tx_peak);
  w.put_float("push_peak", t.push_peak);
  // The widening is needed: a bare uint32_t would match the uint64_t, int32_t and bool overloads
  // equally well and not compile.
  w.put("channels", uint64_t{t.channels});
  w.put("frames_per_packet", uint64_t{t.frames_per_packet});
  w.put_text("server_ip", t.server_ip);
  w.put("server_port", uint64_t{t.server_port});
  w.put("ptp_synced", t.ptp_synced);
  w.put_float("domain_rate_ppb", t.domain_rate_ppb);
  w.put("domain_rate_usable", t.domain_rate_usable);
  w.put_float("rate_raw_ppb", t.rate_raw_ppb);
  w.put_float("rate_spread", t.rate_spread);
  w.put_float("rate_jitter_ns", t.rate_jitter_ns);
  w.put("rate_points", t.rate_points);
  w.put_float("ptp_drift_ms", t.ptp_drift_ms);
  w.put("jitter_buffer_size", uint64_t{t.jitter_buffer_size});
  w.put("timeline_steps", t.timeline_steps);
  w.put("foreign_datagrams", t.foreign_datagrams);
  w.put("stray_datagrams", t.stray_datagrams);
  w.put("non_finite_samples", t.non_finite_samples);
  w.put("limited_samples", t.limited_samples);
  // Only the key is written here, since the value is an object; the new writer starts with no
  // comma due.
  w.key("cluster");
  out += '{';
  ObjectWriter c(out);
  c.put("server_active", t.cluster.server_active);
  c.put_text("active_master_id", t.cluster.active_master_id);
  c.put("worker_count", t.cluster.worker_count);
  out += "}}";
  return out;
}

}  // namespace kel::driver
