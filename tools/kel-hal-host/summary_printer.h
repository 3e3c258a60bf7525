#pragma once
// Human-readable output: the device listing, one line per second while IO runs, and the final
// summary of a run.
#include <cstdio>
#include <string>

#include "tools/kel-hal-host/device_description.h"
#include "tools/kel-hal-host/input_recorder.h"
#include "tools/kel-hal-host/io_stats.h"
#include "tools/kel-hal-host/run_report.h"

namespace kel::halhost {

class SummaryPrinter {
 public:
  // Peak level in dBFS as text ("-inf" for silence).
  static std::string dbfs(float peak);
  // A status as text: "0", a four-character code, or the number.
  static std::string status_text(OSStatus status);

  // One line about the time since the previous line: cycles, lateness and work maxima, errors,
  // zero timestamp, peak levels and recording. Takes (resets) the interval maxima of stats.
  std::string interval_line(IoStats& stats, double elapsed_seconds, const InputRecorder* recorder);

  // The plug-in object and every device with its streams, controls and channel names.
  static void print_listing(const RunReport& report, FILE* out);
  static void print_device(const DeviceDescription& device, FILE* out);
  // The final lines of a run: IO counts and timing, zero timestamps, levels and changes to out;
  // warnings and errors to diagnostics.
  static void print_final(const RunReport& report, FILE* out, FILE* diagnostics);

 private:
  uint64_t last_cycles_ = 0;
  double last_elapsed_ = 0.0;
};

}  // namespace kel::halhost
