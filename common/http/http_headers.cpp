/*
 * Finds header fields by searching the raw text for a line break, the name and a colon, ignoring
 * ASCII case; nothing is parsed or stored between calls.
 */
#include "common/http/http_headers.h"

#include <algorithm>

namespace kel::driver {
namespace {

char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

}  // namespace

std::string http_header_value(const std::string& request, const std::string& name) {
  std::string needle = "\r\n" + name + ":";
  std::transform(needle.begin(), needle.end(), needle.begin(), lower);
  // Only the request's side is lowered while comparing, because the needle already is. The first
  // matching field wins.
  const auto hit = std::search(request.begin(), request.end(), needle.begin(), needle.end(),
                               [](char a, char b) { return lower(a) == b; });
  if (hit == request.end()) return {};
  size_t begin = static_cast<size_t>(hit - request.begin()) + needle.size();
  // A last line without a line break runs to the end of the text.
  size_t end = request.find("\r\n", begin);
  if (end == std::string::npos) end = request.size();
  while (begin < end && (request[begin] == ' ' || request[begin] == '\t')) ++begin;
  while (end > begin && (request[end - 1] == ' ' || request[end - 1] == '\t')) --end;
  return request.substr(begin, end - begin);
}

size_t http_header_count(const std::string& head, const std::string& name) {
  std::string needle = "\r\n" + name + ":";
  std::transform(needle.begin(), needle.end(), needle.begin(), lower);
  const auto same = [](char a, char b) { return lower(a) == b; };
  size_t count = 0;
  // Stepping past the needle stops at the colon, so the line break ending this field can still
  // start the next match: "\r\nHost:\r\nHost:" counts 2.
  for (auto at = head.begin();; ++count, at += static_cast<std::ptrdiff_t>(needle.size())) {
    at = std::search(at, head.end(), needle.begin(), needle.end(), same);
    if (at == head.end()) return count;
  }
}

}  // namespace kel::driver
