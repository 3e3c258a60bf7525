#pragma once
#include <array>
#include <cstddef>
#include <cstdint>

namespace kel::driver {

// The box's audio interface as the transport knows it; copied by value.
struct StageboxGeometry {
  static constexpr std::array<uint32_t, 6> kRateTable = {44100, 48000, 88200,
                                                         96000, 176400, 192000};

  uint16_t inputs = 0;   // 0 = not announced
  uint16_t outputs = 0;  // 0 = not announced
  uint8_t rate_mask = 0;  // bit i = kRateTable entry i supported
  uint8_t reserved[3] = {0, 0, 0};
  uint32_t rate = 0;  // rate of the box's audio datagrams; 0 = none yet
  uint16_t per_rate_inputs[6] = {0, 0, 0, 0, 0, 0};
  uint16_t per_rate_outputs[6] = {0, 0, 0, 0, 0, 0};
  char model[16] = {};
  char card_name[48] = {};

  struct ChannelCounts {
    uint16_t inputs;
    uint16_t outputs;
  };

  // Index of rate in kRateTable, or -1 when the table does not hold it.
  static int rate_index(uint32_t rate) {
    for (size_t i = 0; i < kRateTable.size(); ++i) {
      if (kRateTable[i] == rate) return int(i);
    }
    return -1;
  }
  // True when every field that announces something (inputs, outputs, rate) is 0.
  bool empty() const { return inputs == 0 && outputs == 0 && rate == 0; }
  // Channel counts to use at a rate (0 means 48000): the per-rate counts when its per-rate input
  // count is set, else the overall counts.
  ChannelCounts counts_for_rate(uint32_t at_rate) const {
    const int i = rate_index(at_rate != 0 ? at_rate : 48000);
    if (i >= 0 && per_rate_inputs[i] != 0) return {per_rate_inputs[i], per_rate_outputs[i]};
    return {inputs, outputs};
  }

  bool operator==(const StageboxGeometry&) const = default;
};

static_assert(sizeof(StageboxGeometry) == 100);

}  // namespace kel::driver
