// links: kel_observation
// The panel's copy of the driver's telemetry page made its telemetry document: a legacy IPC reply
// (led by a 16-bit little-endian length), then two bytes choosing where the rest lands on a valid
// published page. The copy the page reader accepts, or none when it refuses the page, becomes the
// document with the legacy text; every document must parse as JSON, and with no copy a strict JSON
// legacy text stands for the document unchanged. The project's escaper copies bytes from 0x80 up
// unchanged (texts that are not UTF-8 stay so), so the parse checks the document's ASCII structure:
// those bytes are read as '?'.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <nlohmann/json.hpp>
#include <span>
#include <string>
#include <vector>

#include "common/telemetry/telemetry_page.h"
#include "common/telemetry/telemetry_page_reader.h"
#include "observation/driver_telemetry_document.h"
#include "fuzz/fuzz_valid_telemetry_page.h"

namespace {

using kel::driver::TelemetryPage;

void check(bool ok) {
  if (!ok) std::abort();
}

// Fixed clocks and host audit: the document depends on the input alone, and no command runs.
const kel::driver::TelemetryDocumentInputs& fixed_inputs() {
  static const kel::driver::TelemetryDocumentInputs inputs = [] {
    kel::driver::TelemetryDocumentInputs in;
    in.steady_ns = [] { return uint64_t{987654321000}; };
    in.wall_ms = [] { return int64_t{1772373909042}; };
    in.host_audit_json = [](const std::string&) { return std::string("{}"); };
    return in;
  }();
  return inputs;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string legacy;
  if (size >= 2) {
    const size_t length = std::min<size_t>(size_t(data[0]) | size_t(data[1]) << 8, size - 2);
    legacy.assign(reinterpret_cast<const char*>(data + 2), length);
    data += 2 + length;
    size -= 2 + length;
  }
  static const std::vector<uint8_t> base = kel::fuzz::valid_telemetry_page();
  std::vector<uint8_t> page = base;
  if (size >= 2) {
    const size_t at = (size_t(data[0]) | size_t(data[1]) << 8) % TelemetryPage::kSize;
    std::memcpy(page.data() + at, data + 2, std::min(size - 2, page.size() - at));
  }

  kel::driver::TelemetryRead copy;
  const bool copied = kel::driver::copy_telemetry_page(page, copy) == kel::driver::TelemetryReadStatus::kOk;
  const std::string doc = kel::driver::driver_telemetry_document(copied ? &copy.snapshot : nullptr, copy.sequence,
                                                                 legacy, "/run/kel/page.shm", fixed_inputs());
  check(doc.find('\0') == std::string::npos);
  std::string ascii = doc;
  std::replace_if(ascii.begin(), ascii.end(), [](char c) { return static_cast<unsigned char>(c) >= 0x80; }, '?');
  const nlohmann::json json = nlohmann::json::parse(ascii, nullptr, false);
  check(!json.is_discarded());
  if (!copied && !legacy.empty() && doc == legacy) return 0;  // strict JSON stands for the document
  check(json.is_object() && json["shm_available"] == copied);
  if (copied) {
    check(json["shm_seq"] == copy.sequence);
    check(json["incidents"].size() == std::min<uint32_t>(copy.snapshot.incidents_stored,
                                                        kel::driver::TelemetrySnapshot::kIncidents));
  }
  return 0;
}
