// links: kel_common
// Feeds arbitrary bytes to the telemetry page reader as a page file's content: raw, laid over a
// valid published page, and as a valid page cut to a chosen length. An accepted copy must be
// exactly the snapshot bytes of the input with every text ended and every count in range.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <span>
#include <vector>

#include "common/telemetry/telemetry_page.h"
#include "common/telemetry/telemetry_page_reader.h"
#include "fuzz/fuzz_valid_telemetry_page.h"

namespace {

using kel::driver::TelemetryPage;
using kel::driver::TelemetryRead;
using kel::driver::TelemetryReadStatus;
using kel::driver::TelemetrySnapshot;

template <size_t N>
void check_text(const char (&field)[N]) {
  if (std::memchr(field, '\0', N) == nullptr) std::abort();
}

void check(std::span<const uint8_t> bytes) {
  TelemetryRead out;
  const TelemetryReadStatus status = kel::driver::copy_telemetry_page(bytes, out);
  if (status != TelemetryReadStatus::kOk) return;
  if (bytes.size() < TelemetryPage::kSize) std::abort();
  uint32_t sequence = 0;
  std::memcpy(&sequence, bytes.data() + TelemetryPage::kSequenceOffset, sizeof sequence);
  if (out.sequence != sequence || sequence == 0 || (sequence & 1u)) std::abort();

  TelemetrySnapshot expected;
  std::memcpy(static_cast<void*>(&expected), bytes.data() + TelemetryPage::kSnapshotOffset, sizeof expected);
  expected.make_safe();
  if (std::memcmp(&expected, &out.snapshot, sizeof expected) != 0) std::abort();

  const TelemetrySnapshot& s = out.snapshot;
  check_text(s.platform);
  check_text(s.build_stamp);
  check_text(s.device_name);
  check_text(s.stagebox_ip);
  check_text(s.card_name);
  check_text(s.latency_mode);
  check_text(s.log_path);
  if (s.incidents_stored > TelemetrySnapshot::kIncidents || s.incident_write >= TelemetrySnapshot::kIncidents)
    std::abort();
  for (const auto& inc : s.incidents) {
    if (inc.pre_count > inc.kSamples || inc.post_count > inc.kSamples) std::abort();
    check_text(inc.stream);
    check_text(inc.summary);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  check(std::span<const uint8_t>(data, size));
  if (size < 2) return 0;

  // The first two bytes choose where the rest lands on a valid page, or where the page is cut.
  static const std::vector<uint8_t> base = kel::fuzz::valid_telemetry_page();
  const size_t at = (size_t(data[0]) | size_t(data[1]) << 8) % TelemetryPage::kSize;
  std::vector<uint8_t> overlaid = base;
  const size_t n = std::min(size - 2, overlaid.size() - at);
  std::memcpy(overlaid.data() + at, data + 2, n);
  check(overlaid);
  check(std::span<const uint8_t>(base.data(), at));
  return 0;
}
