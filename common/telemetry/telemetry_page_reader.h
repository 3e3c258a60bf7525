#pragma once
// The readers' side of the telemetry page: validating page bytes and taking a consistent copy of
// the snapshot from a file that a writer in another process updates at any moment.
#include <cstdint>
#include <functional>
#include <span>
#include <string>

#include "common/telemetry/telemetry_snapshot.h"

namespace kel::driver {

enum class TelemetryReadStatus {
  kOk,
  kNotOpen,       // no open page file
  kNotAPage,      // not a regular file, shorter than a page, or truncated while being read
  kForeign,       // the magic or the size field is wrong
  kWrongVersion,  // a page of another version
  kNoSnapshot,    // sequence 0: nothing published yet
  kBusy,          // the sequence was odd (a copy in progress) or changed during every try
  kIoError,
};

// A snapshot taken from the page, with the sequence value it was published under.
struct TelemetryRead {
  TelemetrySnapshot snapshot;
  uint32_t sequence = 0;
  uint32_t attempts = 0;  // tries the file reader used
};

struct TelemetryReadOptions {
  uint32_t max_attempts = 9;
  // Called between tries with the number of the failed try; empty: a processor spin-wait pause.
  std::function<void(uint32_t)> pause;
};

// Validates a stable copy of a page's bytes and copies its snapshot (texts and counts made safe
// by TelemetrySnapshot::make_safe) and sequence into out; on failure the status says why (an odd
// sequence gives kBusy) and error, when given, holds a text.
TelemetryReadStatus copy_telemetry_page(std::span<const uint8_t> bytes, TelemetryRead& out,
                                        std::string* error = nullptr);

// Takes a consistent snapshot from the page file open as fd, using positioned reads only (never
// a mapping), so a file cut short meanwhile gives kNotAPage instead of a fault. Reads the header
// and sequence, the whole page, then the sequence again, and accepts the copy only when both
// sequences are equal and even; otherwise pauses and tries again, at most max_attempts times.
TelemetryReadStatus read_telemetry_page(int fd, TelemetryRead& out, const TelemetryReadOptions& options = {},
                                        std::string* error = nullptr);

}  // namespace kel::driver
