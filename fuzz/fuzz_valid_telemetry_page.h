#pragma once
// The bytes of a valid published telemetry page, which the page targets lay their input over.
#include <cstdint>
#include <cstring>
#include <vector>

#include "common/telemetry/telemetry_page.h"

namespace kel::fuzz {

inline std::vector<uint8_t> valid_telemetry_page() {
  kel::driver::TelemetryPage page{};
  page.header = kel::driver::TelemetryPageHeader::stamped();
  page.header.sequence = 2;
  std::vector<uint8_t> bytes(sizeof page);
  std::memcpy(bytes.data(), &page, sizeof page);
  return bytes;
}

}  // namespace kel::fuzz
