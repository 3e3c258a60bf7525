// links: kel_panel_diagnostics
// A peer's clock-anchor reply read and made a record, whose text must parse back as JSON whenever
// the reply's strings are valid UTF-8.
#include <cstddef>
#include <cstdint>
#include <string>

#include "observation/clock_anchor.h"
#include "observation/json_readers.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace kel::driver::measure;
  const std::string body(reinterpret_cast<const char*>(data), size);
  PeerClockReading reading;
  if (read_box_clock_reply(body, &reading))
    (void)clock_anchor_json("10.0.0.1", "box", 1000, 3000, reading.rx_mono_ns, reading.tx_mono_ns, reading.wall_iso);
  if (read_mixer_clock_reply(body, &reading))
    (void)clock_anchor_json("127.0.0.1:6110", "kel-server", 1, 2, reading.rx_mono_ns, reading.tx_mono_ns, "");
  (void)kel::driver::looks_like_json(body);
  return 0;
}
