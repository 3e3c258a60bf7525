#pragma once
// What a measurement tells the user: no box, no audio, clean, or gaps attributed to the computer,
// the box, the network or the mixer, with the numbers behind the decision.
#include <cstdint>
#include <string>
#include <vector>

#include "observation/box_track.h"
#include "observation/driver_log_window.h"

namespace kel::driver::measure {

struct MeasurementVerdict {
  std::string code;  // "no_box", "no_audio", "issues" or "clean"
  std::string text;
  std::vector<std::string> details;
  uint64_t computer_gaps = 0;
  uint64_t box_gaps = 0;
  uint64_t network_gaps = 0;
  uint64_t mixer_gaps = 0;
};

// The verdict of a finished measurement. Pure; cannot fail.
MeasurementVerdict measurement_verdict(const std::vector<BoxSummary>& boxes, const DriverLogWindow& driver,
                                       int32_t duration_s, uint64_t mixer_server_gaps, uint64_t box_mixer_gaps,
                                       const std::vector<std::string>& mixer_lines);

// Appends "label — count" to the gap list (", " before it when the list is not empty); nothing for 0.
void append_gap_part(std::string& list, uint64_t count, const char* label);

}  // namespace kel::driver::measure
