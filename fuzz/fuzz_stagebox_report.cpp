// links: kel_cli_commands
// Feeds the stagebox report reader and the chunked-body decoder arbitrary bytes, as a box or a
// pushing peer sends them. Checks what they promise: a report only with a non-empty node_id and an
// event type that is never empty, a sanitised store name that is one safe path component, a
// decoded body never longer than its input, and the same values and payload whether the bytes
// come whole or in two pieces split anywhere.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string>
#include <string_view>

#include "cli/commands/http_chunked_body.h"
#include "cli/commands/http_chunked_decoder.h"
#include "cli/commands/json_member_stream.h"
#include "cli/commands/stagebox_report.h"
#include "cli/commands/stagebox_report_store.h"

namespace {

struct MemberValues final : kel::cli::IJsonMemberSink {
  void append(size_t index, std::string_view bytes) override { values[index].append(bytes); }
  void discard(size_t index) override { values[index].clear(); }
  std::string values[std::size(kel::cli::kReportMembers)];
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view body(reinterpret_cast<const char*>(data), size);
  if (const auto report = kel::cli::parse_stagebox_report(body)) {
    if (report->node_id.empty() || report->event_type.empty()) std::abort();
    const std::string name = kel::cli::sanitize_store_name(report->node_id, "unknown_node");
    if (name.empty() || name.front() == '.' || name.find('/') != std::string::npos ||
        name.find('\\') != std::string::npos)
      std::abort();
  }
  const auto decoded = kel::cli::decode_chunked_body(body);
  if (decoded && decoded->size() > body.size()) std::abort();

  const size_t split = size == 0 ? 0 : data[0] % (size + 1);
  MemberValues whole;
  MemberValues pieces;
  {
    kel::cli::JsonMemberStream stream(kel::cli::kReportMemberNames, whole);
    stream.write(body);
    stream.finish();
  }
  {
    kel::cli::JsonMemberStream stream(kel::cli::kReportMemberNames, pieces);
    stream.write(body.substr(0, split));
    stream.write(body.substr(split));
    stream.finish();
  }
  for (size_t i = 0; i < std::size(whole.values); ++i)
    if (whole.values[i] != pieces.values[i]) std::abort();

  std::string payload;
  kel::cli::HttpChunkedDecoder decoder;
  const auto take = [&payload](std::string_view bytes) { payload.append(bytes); };
  if (decoder.write(body.substr(0, split), take)) decoder.write(body.substr(split), take);
  if (decoder.done() != decoded.has_value() || (decoded && *decoded != payload)) std::abort();
  return 0;
}
