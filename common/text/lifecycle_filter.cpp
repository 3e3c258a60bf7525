/*
 * Picks lifecycle lines out of the log by searching each line for the table's substrings and
 * stopping at the first hit.
 */
#include "common/text/lifecycle_filter.h"

#include <cstring>

namespace kel::driver {

// The count in the header must match this list: with fewer entries the rest would be null, and
// strstr would read through them.
const char* const lifecycle_keywords[kLifecycleKeywordCount] = {
    "driver log started === build=",
    "StartIO",
    "StopIO",
    "start_io",
    "stop_io",
    "ASIO::init",
    "ASIO::start",
    "ASIO::stop",
    "createBuffers",
    "io period (driver QPC)",
    "apply_sample_rate",
    "set_buffer_frames",
    "[LatencySeg]",
    "геометрия",
    "режим задержки",
    "stagebox selected in panel",
    "stagebox sample rate",
    "[FlightIncident]",
};

bool is_lifecycle_line(const char* text) {
  if (text == nullptr || *text == '\0') return false;
  for (const char* keyword : lifecycle_keywords) {
    if (std::strstr(text, keyword) != nullptr) return true;
  }
  return false;
}

}  // namespace kel::driver
