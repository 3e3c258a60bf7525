/*
 * Finds a box's answer in raw command output. The text is repaired to valid UTF-8, its last line
 * starting with "{" is parsed, and a JSON object there makes the result ok whatever the exit
 * status was. Otherwise the text decides between unsupported and unreachable.
 */
#include "panel/modules/box_reply.h"

#include <string>

#include "common/text/utf8_repair.h"

namespace kel::driver::modules {
namespace {

constexpr std::string_view kUnsupportedTexts[] = {"разрешает только", "без поддержки модулей"};

// The last line that begins with "{", going back from the part after the final "\n".
std::string_view last_object_line(std::string_view text) {
  // For "log\n{}\n" the first pass sees the empty part after the final newline, the second sees
  // "{}". The end == 0 test matters because end - 1 would wrap and search the whole text again.
  size_t end = text.size();
  for (;;) {
    const size_t newline = end == 0 ? std::string_view::npos : text.rfind('\n', end - 1);
    const size_t start = newline == std::string_view::npos ? 0 : newline + 1;
    const std::string_view line = text.substr(start, end - start);
    if (!line.empty() && line.front() == '{') return line;
    if (newline == std::string_view::npos) return {};
    end = newline;
  }
}

}  // namespace

BoxCommandResult read_box_reply(std::string_view output, int exit_status) {
  BoxCommandResult result;
  const std::string text = kel::driver::repair_utf8(output);
  const std::string_view line = last_object_line(text);
  if (!line.empty()) {
    // With exceptions off, malformed JSON gives a discarded value, which is_object() rejects;
    // earlier lines are not tried.
    nlohmann::json reply = nlohmann::json::parse(line.begin(), line.end(), nullptr, false);
    if (reply.is_object()) {
      result.ok = true;
      result.reply = std::move(reply);
      return result;
    }
  }
  result.state = kBoxUnreachable;
  for (const std::string_view marker : kUnsupportedTexts)
    if (text.find(marker) != std::string::npos) result.state = kBoxUnsupported;
  result.detail =
      output.empty() ? "код " + std::to_string(exit_status) : kel::driver::output_tail(output, kBoxDetailBytes);
  return result;
}

}  // namespace kel::driver::modules
