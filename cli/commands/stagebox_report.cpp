/*
 * Reads a report from a body held in memory: JsonMemberStream delivers the wanted members' text by
 * index, MemberTexts gathers it, and the texts are then moved into the report's fields.
 */
#include "cli/commands/stagebox_report.h"

#include <vector>

#include "cli/commands/json_member_stream.h"

namespace kel::cli {
namespace {

// Every member's value in a string of its own.
class MemberTexts final : public IJsonMemberSink {
 public:
  explicit MemberTexts(size_t count) : texts(count) {}
  void append(size_t index, std::string_view bytes) override { texts[index].append(bytes); }
  // Pieces appended before a value is given up must not remain in the result.
  void discard(size_t index) override { texts[index].clear(); }
  std::vector<std::string> texts;
};

}  // namespace

std::string json_string_field(std::string_view body, std::string_view name) {
  MemberTexts texts(1);
  JsonMemberStream stream(std::span<const std::string_view>(&name, 1), texts);
  stream.write(body);
  stream.finish();
  return std::move(texts.texts[0]);
}

std::optional<StageboxReport> parse_stagebox_report(std::string_view body) {
  MemberTexts texts(std::size(kReportMembers));
  JsonMemberStream stream(kReportMemberNames, texts);
  stream.write(body);
  stream.finish();
  StageboxReport report;
  for (size_t i = 0; i < std::size(kReportMembers); ++i)
    if (!kReportMembers[i].fallback) report.*kReportMembers[i].field = std::move(texts.texts[i]);
  // A separate second pass makes the result independent of row order: sysinfo_json fills sysinfo
  // only when the first pass left it empty.
  for (size_t i = 0; i < std::size(kReportMembers); ++i)
    if (kReportMembers[i].fallback && (report.*kReportMembers[i].field).empty())
      report.*kReportMembers[i].field = std::move(texts.texts[i]);
  return finish_stagebox_report(std::move(report));
}

std::optional<StageboxReport> finish_stagebox_report(StageboxReport report) {
  if (report.node_id.empty()) return std::nullopt;
  // The struct's own default does not cover this: parsing moves an empty text over it when the
  // member is absent.
  if (report.event_type.empty()) report.event_type = "ondemand";
  return report;
}

}  // namespace kel::cli
