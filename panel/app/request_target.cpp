/*
 * Cuts a raw request into method, path, query, headers and body by searching for spaces and line
 * ends. The target is parsed first, and the output request is reset only once that succeeds, so a
 * failed parse leaves the caller's request as it was.
 */
#include "panel/app/request_target.h"

#include "panel/app/panel_query.h"

namespace kel::driver {
namespace {

constexpr char kLineEnd[] = "\r\n";
constexpr char kBlankLine[] = "\r\n\r\n";

std::string_view trim_field_value(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

}  // namespace

bool parse_request_target(const std::string& request, RequestTarget* target) {
  const size_t first = request.find(' ');
  if (first == std::string::npos) return false;
  const size_t second = request.find(' ', first + 1);
  if (second == std::string::npos) return false;
  const std::string text = request.substr(first + 1, second - first - 1);
  const size_t mark = text.find('?');
  // For "GET /a?b=1 HTTP/1.1" the path is "/a" and the query "b=1". Without a "?" the mark is npos
  // and substr takes the whole target.
  target->path = text.substr(0, mark);
  target->query = mark == std::string::npos ? std::string() : text.substr(mark + 1);
  return !target->path.empty() && target->path[0] == '/';
}

bool parse_panel_request(const std::string& text, PanelRequest* request) {
  RequestTarget target;
  if (!parse_request_target(text, &target)) return false;
  *request = PanelRequest{};
  request->method = text.substr(0, text.find(' '));
  request->path = std::move(target.path);
  request->query = parse_query(target.query.data(), target.query.size());
  const size_t blank = text.find(kBlankLine);
  const size_t head_end = blank == std::string::npos ? text.size() : blank;
  size_t line = text.find(kLineEnd);
  // With no header fields the first line end is also the start of the blank line, so line equals
  // head_end and the loop does not run.
  while (line != std::string::npos && line < head_end) {
    const size_t begin = line + 2;
    size_t end = text.find(kLineEnd, begin);
    // The last field stops at the blank line, or at the end of the text when there is none.
    if (end == std::string::npos || end > head_end) end = head_end;
    const std::string_view field(text.data() + begin, end - begin);
    const size_t colon = field.find(':');
    // A line without a colon is dropped and does not fail the request.
    if (colon != std::string_view::npos)
      request->headers.emplace_back(std::string(field.substr(0, colon)), std::string(trim_field_value(field.substr(colon + 1))));
    line = end == head_end ? std::string::npos : end;
  }
  if (blank != std::string::npos) request->body = text.substr(blank + 4);
  request->text = text;
  return true;
}

}  // namespace kel::driver
