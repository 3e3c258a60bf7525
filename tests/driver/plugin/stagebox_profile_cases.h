#pragma once
// One announced interface per maker: the model text and card name a box sends in its status, and
// its channel counts at 48 kHz. The profile tables name the device and its channels from these.
#include <cstdint>
#include <ostream>
#include <vector>

namespace kel::test {

struct StageboxProfileCase {
  const char* model;
  const char* card;
  uint16_t inputs;
  uint16_t outputs;
};

// Test names and messages show the model text.
inline void PrintTo(const StageboxProfileCase& c, std::ostream* os) { *os << c.model; }

inline const std::vector<StageboxProfileCase>& stagebox_profile_cases() {
  static const std::vector<StageboxProfileCase> cases = {
      {"828mk3", "MOTU 828mk3 Hybrid", 28, 30},        {"Fireface UFX II", "Fireface UFX II", 30, 30},
      {"Scarlett 18i20", "Scarlett 18i20 USB", 18, 20}, {"UMC1820", "UMC1820", 18, 20},
      {"OCTA-CAPTURE", "OCTA-CAPTURE", 12, 10},        {"US-16x08", "US-16x08", 16, 8},
  };
  return cases;
}

}  // namespace kel::test
