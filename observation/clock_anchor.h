#pragma once
// Clock anchors: a peer's monotonic clock tied to the host's steady clock by one request, with the
// round trip and the offset between the two clocks.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "observation/box_ref.h"
#include "observation/peer_request.h"

namespace kel::driver::measure {

// The compact record {"ip","node_id","host_t0_ns","host_t1_ns","box_rx_mono_ns","box_tx_mono_ns",
// "rtt_ns","offset_ns"[,"box_wall_iso"]}; no value when host_t0_ns or box_rx_mono_ns is 0.
std::optional<std::string> clock_anchor_json(const std::string& ip, const std::string& node_id, uint64_t host_t0_ns,
                                             uint64_t host_t1_ns, uint64_t box_rx_mono_ns, uint64_t box_tx_mono_ns,
                                             const std::string& box_wall_iso);

// The peer times read from one box's probe reply body: false when the body is not a JSON object.
struct PeerClockReading {
  uint64_t rx_mono_ns = 0;
  uint64_t tx_mono_ns = 0;
  std::string wall_iso;
};
bool read_box_clock_reply(const std::string& body, PeerClockReading* out);
// The same for the mixer server's diagnostics snapshot (no "box_mono_ns", no wall time).
bool read_mixer_clock_reply(const std::string& body, PeerClockReading* out);

struct ClockAnchorInputs {
  std::vector<BoxRef> boxes;
  uint16_t mixer_port = 0;  // 0: the port from the environment
  PeerRequestFn request;    // empty: the panel's HTTP client
  SteadyNsFn steady_ns;     // empty: the steady clock
};

// The compact JSON array of the anchors of every box in order and then the mixer server; "[]"
// when none answered. Never fails.
std::string clock_anchors_snapshot(const ClockAnchorInputs& inputs);

}  // namespace kel::driver::measure
