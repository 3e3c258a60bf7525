#pragma once
// Pieces of text shared by the status documents of the panel's two diagnostic jobs.
#include <cstdint>
#include <cstdio>
#include <string>

namespace kel::driver {

// The state word of a job: 0 "idle", 1 "running", 2 "done", anything else "failed".
inline const char* job_state_word(int32_t state) {
  switch (state) {
    case 0: return "idle";
    case 1: return "running";
    case 2: return "done";
    default: return "failed";
  }
}

// v with exactly one decimal ("%.1f").
inline std::string one_decimal(double v) {
  char buffer[64];
  std::snprintf(buffer, sizeof buffer, "%.1f", v);
  return buffer;
}

}  // namespace kel::driver
