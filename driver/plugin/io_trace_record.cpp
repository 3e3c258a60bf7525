/*
 * Renders a trace record as one line of text in a buffer the caller owns; the kind picks the
 * wording and with it the fields that are read, so the others may keep their defaults.
 */
#include "driver/plugin/io_trace_record.h"

#include <cstdio>

#include "driver/bridge/hot_channels_log.h"

namespace kel::driver {

size_t IoTraceRecord::format(char* out, size_t size) const {
  // Without room even for the terminator nothing is written; this also keeps size - 1 at the end
  // from wrapping around.
  if (size == 0) return 0;
  const auto n64 = static_cast<unsigned long long>(number);
  int n = 0;
  switch (kind) {
    case Kind::kDoIo:
      n = std::snprintf(out, size, "DoIO[%llu]: dev=%u stream=%u client=%u op=0x%x frames=%u main=%p sec=%p", n64,
                        device, stream, client, operation, frames, main_buffer, secondary_buffer);
      break;
    case Kind::kWriteMixDiscarded:
      n = std::snprintf(out, size, "IO[%llu] WriteMix: no bridge, discarded (%u frames)", n64, frames);
      break;
    case Kind::kReadInputSilence:
      n = std::snprintf(out, size, "IO[%llu] ReadInput: no bridge, silence (%u frames)", n64, frames);
      break;
    case Kind::kWriteMixOk:
      n = std::snprintf(out, size,
                        "IO[%llu] WriteMix: OK (%u frames, %u ch) peaks[0..7]=%.4f %.4f %.4f %.4f %.4f %.4f %.4f %.4f",
                        n64, frames, channels, double(peaks[0]), double(peaks[1]), double(peaks[2]),
                        double(peaks[3]), double(peaks[4]), double(peaks[5]), double(peaks[6]), double(peaks[7]));
      break;
    case Kind::kReadInputOk:
      n = std::snprintf(out, size, "IO[%llu] ReadInput: OK (%u frames)", n64, frames);
      break;
    case Kind::kReadInputPullFailed:
      n = std::snprintf(out, size, "IO[%llu] ReadInput: pull_audio failed, silence (%u frames)", n64, frames);
      break;
    case Kind::kHotChannels:
      return format_hot_channel_mask(out, size, transmit ? "TX" : "RX", hot_mask, channels);
  }
  // A negative count is an encoding error, after which the buffer's content can't be relied on.
  if (n < 0) {
    out[0] = '\0';
    return 0;
  }
  // snprintf returns the length of the uncut text: for 300 characters and a size of 256, the
  // buffer holds 255, and 255 is returned.
  return size_t(n) < size ? size_t(n) : size - 1;
}

}  // namespace kel::driver
