#include "cli/commands/stagebox_report.h"

namespace kel::cli {
namespace {

bool is_json_space(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// True when the character at pos is preceded by an odd number of consecutive backslashes.
bool is_escaped(std::string_view text, size_t pos) {
  size_t count = 0;
  while (pos > count && text[pos - count - 1] == '\\') ++count;
  return count % 2 == 1;
}

std::string read_string(std::string_view body, size_t pos) {
  std::string value;
  for (; pos < body.size(); ++pos) {
    const char c = body[pos];
    if (c == '"') return value;
    if (c != '\\') {
      value.push_back(c);
      continue;
    }
    if (pos + 1 >= body.size()) {
      value.push_back('\\');
      return value;
    }
    const char next = body[++pos];
    switch (next) {
      case 'n': value.push_back('\n'); break;
      case 'r': value.push_back('\r'); break;
      case 't': value.push_back('\t'); break;
      default: value.push_back(next); break;
    }
  }
  return value;
}

std::string read_object(std::string_view body, size_t start) {
  int depth = 0;
  bool in_string = false;
  for (size_t pos = start; pos < body.size(); ++pos) {
    const char c = body[pos];
    if (in_string) {
      if (c == '"' && !is_escaped(body, pos)) in_string = false;
      continue;
    }
    if (c == '"') {
      in_string = true;
    } else if (c == '{') {
      ++depth;
    } else if (c == '}' && --depth == 0) {
      return std::string(body.substr(start, pos - start + 1));
    }
  }
  return {};
}

}  // namespace

std::string json_string_field(std::string_view body, std::string_view name) {
  std::string needle;
  needle.reserve(name.size() + 2);
  needle.append("\"").append(name).append("\"");
  size_t from = 0;
  for (;;) {
    const size_t hit = body.find(needle, from);
    if (hit == std::string_view::npos) return {};
    from = hit + 1;
    if (is_escaped(body, hit)) continue;
    size_t pos = hit + needle.size();
    while (pos < body.size() && is_json_space(body[pos])) ++pos;
    if (pos >= body.size() || body[pos] != ':') continue;
    ++pos;
    while (pos < body.size() && is_json_space(body[pos])) ++pos;
    if (pos >= body.size()) return {};
    if (body[pos] == '"') return read_string(body, pos + 1);
    if (body[pos] == '{') return read_object(body, pos);
    const size_t end = body.find_first_of(",}] \t\r\n", pos);
    return std::string(body.substr(pos, end == std::string_view::npos ? std::string_view::npos : end - pos));
  }
}

std::optional<StageboxReport> parse_stagebox_report(std::string_view body) {
  StageboxReport report;
  report.node_id = json_string_field(body, "node_id");
  if (report.node_id.empty()) return std::nullopt;
  report.boot_id = json_string_field(body, "boot_id");
  report.event_type = json_string_field(body, "event_type");
  if (report.event_type.empty()) report.event_type = "ondemand";
  report.timestamp = json_string_field(body, "timestamp");
  report.stagebox_log = json_string_field(body, "stagebox_log");
  report.stagebox_err = json_string_field(body, "stagebox_err");
  report.dmesg = json_string_field(body, "dmesg");
  report.crash_log = json_string_field(body, "crash_log");
  report.sysinfo = json_string_field(body, "sysinfo");
  if (report.sysinfo.empty()) report.sysinfo = json_string_field(body, "sysinfo_json");
  return report;
}

}  // namespace kel::cli
