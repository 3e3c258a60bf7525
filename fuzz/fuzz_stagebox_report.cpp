// links: kel_cli_commands
// Feeds the stagebox report reader and the chunked-body decoder arbitrary bytes, as a box or a
// pushing peer sends them. Checks what they promise: a report only with a non-empty node_id and an
// event type that is never empty, a sanitised store name that is one safe path component, and a
// decoded body never longer than its input.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "cli/commands/http_chunked_body.h"
#include "cli/commands/stagebox_report.h"
#include "cli/commands/stagebox_report_store.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view body(reinterpret_cast<const char*>(data), size);
  if (const auto report = kel::cli::parse_stagebox_report(body)) {
    if (report->node_id.empty() || report->event_type.empty()) std::abort();
    const std::string name = kel::cli::sanitize_store_name(report->node_id, "unknown_node");
    if (name.empty() || name.front() == '.' || name.find('/') != std::string::npos ||
        name.find('\\') != std::string::npos)
      std::abort();
  }
  if (const auto decoded = kel::cli::decode_chunked_body(body); decoded && decoded->size() > body.size()) std::abort();
  return 0;
}
