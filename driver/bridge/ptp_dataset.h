#pragma once
#include <cstdint>

namespace kel {

// The clock a node offers as grandmaster, as its Announce states it.
struct PtpDataset {
  uint64_t identity = 0;
  uint8_t priority1 = 0;
  uint8_t clock_class = 0;
  uint8_t clock_accuracy = 0;
  uint16_t variance = 0;
  uint8_t priority2 = 0;
  uint16_t steps_removed = 0;

  bool operator==(const PtpDataset&) const = default;
};

// Clock class, accuracy and variance that this engine announces for itself.
inline constexpr uint8_t kPtpOwnClockClass = 248;
inline constexpr uint8_t kPtpOwnClockAccuracy = 0xFE;
inline constexpr uint16_t kPtpOwnVariance = 0xFFFF;

// The data set this engine offers: its identity and priorities with the fixed clock quality.
inline PtpDataset ptp_own_dataset(uint64_t identity, uint8_t priority1, uint8_t priority2) {
  return PtpDataset{identity, priority1, kPtpOwnClockClass, kPtpOwnClockAccuracy, kPtpOwnVariance, priority2, 0};
}

}  // namespace kel
