#pragma once
// The box's status datagram (version 20) from its configuration and present state.
#include <array>
#include <cstdint>
#include <vector>

#include "common/wire/node_status_datagram.h"
#include "tools/kel-box-emu/box_options.h"
#include "tools/kel-box-emu/box_ownership.h"

namespace kel::boxemu {

// What changes while the box runs.
struct BoxStatusState {
  uint16_t data_port = 0;
  uint32_t rate = 0;
  bool low_latency = false;
  OwnerReport owner;
};

using StatusBytes = std::array<uint8_t, kel::driver::kNodeStatusSize>;

class BoxStatusBuilder {
 public:
  // Takes the box's name, model, card, playout byte and rates from the options.
  explicit BoxStatusBuilder(const BoxOptions& options);

  // The 1016 status bytes: the channel counts of the present rate at 530 and 532, every
  // supported rate in the rate table.
  StatusBytes build(const BoxStatusState& state) const;

  // The 16-byte node uid the box reports, derived from its name.
  const std::array<uint8_t, 16>& node_uid() const { return node_uid_; }

 private:
  const BoxOptions& options_;
  std::vector<kel::driver::StageboxRateEntry> rates_;
  std::array<uint8_t, 16> node_uid_{};
};

}  // namespace kel::boxemu
