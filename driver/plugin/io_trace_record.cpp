#include "driver/plugin/io_trace_record.h"

#include <cstdio>

namespace kel::driver {

size_t IoTraceRecord::format(char* out, size_t size) const {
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
  }
  if (n < 0) {
    out[0] = '\0';
    return 0;
  }
  return size_t(n) < size ? size_t(n) : size - 1;
}

}  // namespace kel::driver
