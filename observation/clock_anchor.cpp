/*
 * Ties peer clocks to the host clock by taking a host time just before and just after one HTTP
 * request to each peer. The reply supplies the peer's receive and send times, and the distance
 * between the two midpoints becomes the offset. Each anchor is built as JSON text and parsed back
 * into the result array. Boxes are asked one after another, then the mixer server, and a peer
 * without a usable answer is left out.
 */
#include "observation/clock_anchor.h"

#include <nlohmann/json.hpp>

#include "observation/json_readers.h"
#include "observation/mixer_server.h"
#include "observation/stagebox_service.h"

namespace kel::driver::measure {
namespace {

// These limits hold per request and the requests run in turn, so waits add up: three silent boxes
// may hold a snapshot for about three seconds.
constexpr int32_t kBoxProbeTimeoutMs = 1000;
constexpr size_t kBoxProbeMaxReply = 4194304;
constexpr int32_t kMixerTimeoutMs = 250;
constexpr size_t kMixerMaxReply = 131072;

// A peer time member: a number (a boolean as 0 or 1) converted to unsigned 64-bit; any other kind
// counts as missing.
std::optional<uint64_t> peer_time(const nlohmann::json& object, const char* key) {
  const auto it = object.find(key);
  if (it == object.end()) return std::nullopt;
  if (it->is_boolean()) return it->get<bool>() ? 1 : 0;
  if (it->is_number_unsigned()) return it->get<uint64_t>();
  // The parser stores non-negative integers as unsigned, so in parsed replies only negative ones
  // get this far.
  if (it->is_number_integer()) return static_cast<uint64_t>(it->get<int64_t>());
  if (it->is_number_float()) {
    const double v = it->get<double>();
    // The negated test sends not a number to 0 too, along with zero and negative values.
    if (!(v > 0)) return 0;
    // Converting a double of 2^64 or more to uint64_t is undefined, so such values are clamped
    // first.
    return v >= 18446744073709551615.0 ? UINT64_MAX : static_cast<uint64_t>(v);
  }
  return std::nullopt;
}

void append_record(nlohmann::json& array, const std::optional<std::string>& record) {
  if (!record) return;
  // With exceptions off, bad text yields a discarded value, which is not an object and so is
  // dropped below.
  nlohmann::json parsed = nlohmann::json::parse(*record, nullptr, /*allow_exceptions=*/false);
  if (parsed.is_object()) array.push_back(std::move(parsed));
}

}  // namespace

std::optional<std::string> clock_anchor_json(const std::string& ip, const std::string& node_id, uint64_t host_t0_ns,
                                             uint64_t host_t1_ns, uint64_t box_rx_mono_ns, uint64_t box_tx_mono_ns,
                                             const std::string& box_wall_iso) {
  // Zero stands for a missing time, which is how replies without a receive time are filtered out.
  if (host_t0_ns == 0 || box_rx_mono_ns == 0) return std::nullopt;
  const uint64_t rtt = host_t1_ns >= host_t0_ns ? host_t1_ns - host_t0_ns : 0;
  // A send time before the receive time is replaced by the receive time, so the difference below
  // cannot wrap.
  const uint64_t tx = box_tx_mono_ns > box_rx_mono_ns ? box_tx_mono_ns : box_rx_mono_ns;
  // Host midpoint minus peer midpoint. With host times 1000 and 1400 and peer times 5000 and 5100
  // it is 1200 - 5050 = -3850; the unsigned result wraps and the signed cast below restores the
  // sign. Adding the offset to a peer time gives host time. The reported round trip of 400 still
  // includes the peer's own 100.
  const uint64_t offset = host_t0_ns + rtt / 2 - box_rx_mono_ns - (tx - box_rx_mono_ns) / 2;
  std::string out = "{\"ip\":" + json_quote(ip) + ",\"node_id\":" + json_quote(node_id) +
                    ",\"host_t0_ns\":" + std::to_string(host_t0_ns) + ",\"host_t1_ns\":" + std::to_string(host_t1_ns) +
                    ",\"box_rx_mono_ns\":" + std::to_string(box_rx_mono_ns) + ",\"box_tx_mono_ns\":" +
                    std::to_string(tx) + ",\"rtt_ns\":" + std::to_string(rtt) +
                    ",\"offset_ns\":" + std::to_string(static_cast<int64_t>(offset));
  if (!box_wall_iso.empty()) out += ",\"box_wall_iso\":" + json_quote(box_wall_iso);
  return out + "}";
}

// A reply with only box_mono_ns uses it for both times. An object without any times still returns
// true with zeros, and clock_anchor_json then refuses it. On false, out is left untouched.
bool read_box_clock_reply(const std::string& body, PeerClockReading* out) {
  const nlohmann::json reply = nlohmann::json::parse(body, nullptr, /*allow_exceptions=*/false);
  if (!reply.is_object()) return false;
  const uint64_t mono = peer_time(reply, "box_mono_ns").value_or(0);
  out->rx_mono_ns = peer_time(reply, "box_rx_mono_ns").value_or(mono);
  out->tx_mono_ns = peer_time(reply, "box_tx_mono_ns").value_or(out->rx_mono_ns);
  out->wall_iso = json_member_string_or(reply, "box_wall_iso", "");
  return true;
}

bool read_mixer_clock_reply(const std::string& body, PeerClockReading* out) {
  if (!looks_like_json(body)) return false;
  const nlohmann::json reply = nlohmann::json::parse(body, nullptr, /*allow_exceptions=*/false);
  if (!reply.is_object()) return false;
  out->rx_mono_ns = peer_time(reply, "box_rx_mono_ns").value_or(0);
  out->tx_mono_ns = peer_time(reply, "box_tx_mono_ns").value_or(out->rx_mono_ns);
  out->wall_iso.clear();
  return true;
}

std::string clock_anchors_snapshot(const ClockAnchorInputs& inputs) {
  const PeerRequestFn request = inputs.request ? inputs.request : default_peer_request();
  const SteadyNsFn now = inputs.steady_ns ? inputs.steady_ns : SteadyNsFn(&steady_now_ns);
  nlohmann::json array = nlohmann::json::array();
  for (const BoxRef& box : inputs.boxes) {
    // Read before the path is built, because the probe carries this value to the box.
    const uint64_t t0 = now();
    const std::string path = std::string(kStageboxClockAnchorProbe) + std::to_string(t0);
    const std::optional<HttpReply> reply =
        request("POST", box.ip, kStageboxHttpPort, path, kBoxProbeTimeoutMs, kBoxProbeMaxReply);
    // Taken before the reply is checked or parsed, so that work does not inflate the round trip.
    const uint64_t t1 = now();
    if (!reply || reply->status != 200 || reply->body.empty()) continue;
    PeerClockReading reading;
    if (!read_box_clock_reply(reply->body, &reading)) continue;
    append_record(array, clock_anchor_json(box.ip, box.name, t0, t1, reading.rx_mono_ns, reading.tx_mono_ns,
                                           reading.wall_iso));
  }
  const uint16_t port = inputs.mixer_port != 0 ? inputs.mixer_port : mixer_http_port();
  const uint64_t t0 = now();
  const std::optional<HttpReply> reply = request("GET", std::string(kMixerServerHost), port, kMixerDiagSnapshotPath,
                                                 kMixerTimeoutMs, kMixerMaxReply);
  const uint64_t t1 = now();
  PeerClockReading reading;
  if (reply && reply->status == 200 && read_mixer_clock_reply(reply->body, &reading))
    append_record(array, clock_anchor_json("127.0.0.1:" + std::to_string(port), "kel-server", t0, t1,
                                           reading.rx_mono_ns, reading.tx_mono_ns, ""));
  // nlohmann::json sorts object keys by name, so records here do not keep the key order that
  // clock_anchor_json writes.
  return array.dump();
}

}  // namespace kel::driver::measure
