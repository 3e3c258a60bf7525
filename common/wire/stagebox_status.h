#pragma once
#include <array>
#include <cstddef>
#include <cstdint>

#include "common/wire/node_status_datagram.h"
#include "common/wire/stagebox_geometry.h"

namespace kel::driver {

// Validity flags of a box status, in record order: the status itself, the verifier block
// (version 3), version 5, the build text (7), the node uid (8), then versions 9 to 20.
enum class StatusGroup : uint8_t {
  Status = 0,
  Verifier,
  Version5,
  Build,
  NodeUid,
  V9,
  V10,
  V11,
  V12,  // model, playout byte, channel counts
  V13,  // rate mask and rate entries
  V14,  // owner block
  V15,
  V16,
  V17,
  V18,  // latency mode
  V19,  // card name
  V20,
};
inline constexpr size_t kStatusGroupCount = 17;

// A box status as the host reads it: the first 1016 bytes of the datagram over the defaults, the
// fields of groups that the version or length does not carry put back to their defaults, and one
// flag (1 = valid) per group. Built per datagram, never kept.
struct StageboxStatus {
  NodeStatusDatagram record;
  std::array<uint8_t, kStatusGroupCount> flags;

  bool valid() const { return flags[0] != 0; }
  bool group_valid(StatusGroup g) const { return flags[size_t(g)] != 0; }
};

// The record a box status starts from: magic KEL_, version 14, byte 325 = 1, u16 326 = 1500,
// data port 6131, u16 416 = 0xFFFF, bytes 469 and 529 = 1, everything else 0.
NodeStatusDatagram stagebox_status_defaults();

// Reads a box status datagram; not valid for a null pointer, fewer than 334 bytes or another
// magic. Never reads past data + length.
StageboxStatus parse_stagebox_status(const uint8_t* data, size_t length);

// The box's latency mode: 0 when the version 18 group is not valid, 2 (low) when byte 698 is 1,
// else 1 (reserve).
uint8_t stagebox_latency_mode(const StageboxStatus& status);

// Builds the geometry a valid status announces (model, card name, counts, rate mask, per-rate
// counts of the first min(count, 6) rate entries; rate 0). Returns false, leaving out untouched,
// when neither the version 12 nor the version 13 group is valid or when it announces neither
// inputs nor outputs.
bool extract_stagebox_geometry(const StageboxStatus& status, StageboxGeometry* out);

}  // namespace kel::driver
