// links: kel_panel_diagnostics
// The mixer diagnostics summary and the mixer counter deltas on arbitrary snapshot texts.
#include <cstddef>
#include <cstdint>
#include <string>

#include "panel/diagnostics/mixer_counter_deltas.h"
#include "observation/mixer_diagnostics_summary.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace kel::driver::measure;
  const std::string text(reinterpret_cast<const char*>(data), size);
  // The server snapshot's baseline and end each summarize the text; the box's parse it as JSON.
  MixerCounterDeltas deltas;
  deltas.take_baseline(kMixerServerSnapshotName, text);
  deltas.take_baseline(kStageboxMixerSnapshotName, text);
  deltas.take_end(kMixerServerSnapshotName, text);
  deltas.take_end(kStageboxMixerSnapshotName, text);
  return 0;
}
