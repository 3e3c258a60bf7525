#pragma once
#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>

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

// Version of the box status a box writes: every field group up to 20, 1016 bytes.
inline constexpr uint32_t kStageboxStatusVersion = 20;
// Rate entries a box status carries at most.
inline constexpr size_t kStageboxMaxRateEntries = 6;

// What a box puts into its status; the writer cuts texts to their fields.
struct StageboxStatusContent {
  std::string_view node_name;          // cut to 31 bytes
  std::string_view build;              // cut to 23 bytes
  std::array<uint8_t, 16> node_uid{};  // written only when set (neither all 0 nor all 0xFF)
  uint8_t uid_source = 0;
  uint16_t data_port = 0;              // 332
  std::string_view model;              // 512, cut to 15 bytes
  uint8_t playout_byte = 0;            // 528
  uint16_t inputs = 0;                 // 530; also the channel count at 316 and 320
  uint16_t outputs = 0;                // 532
  const StageboxRateEntry* rates = nullptr;  // the first six go to 550 onward
  size_t rate_count = 0;
  uint32_t owner_address = 0;          // 602, IPv4 in network byte order
  uint16_t owner_port = 0;             // 606
  uint8_t owner_state = 0;             // 608: 0 none, 1 by port, 2 by port and host identity
  uint32_t owner_uid = 0;              // 610
  bool low_latency = false;            // 698: 1 low, 0 reserve
  std::string_view card_name;          // 712, cut to 47 bytes
};

// Builds a box's version 20 status: the common node fields, model, playout byte, channel
// counts, the rate entries (count and supported-rate mask from the first six written; a rate
// outside the rate table sets no mask bit), the owner block, the latency mode and the card name;
// every other byte keeps its default. Never fails; texts too long for their fields are cut.
NodeStatusDatagram build_stagebox_status(const StageboxStatusContent& content);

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

// The sample rate of the box's audio as a valid status with a valid version 13 group tells it: the
// one rate of a supported-rate mask with a single bit set, else the one table rate whose rate entry
// carries exactly the announced input and output counts; 0 when the status does not tell.
uint32_t stagebox_status_rate(const StageboxStatus& status);

}  // namespace kel::driver
