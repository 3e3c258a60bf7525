// links: kel_panel_diagnostics
// A box's telemetry reply made a sample and folded into a track twice, then summarized.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "observation/box_track.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace kel::driver::measure;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  BoxTrack track{{"10.0.0.1", "box"}};
  const BoxSample sample = parse_box_sample(text, 1.0);
  track_box_sample(track, sample, 0.0);
  track_box_sample(track, parse_box_sample(text.substr(size / 2), 2.0), 1.0);
  (void)summarize_box_track(track);
  return 0;
}
