/*
 * Looks up query parameters by exact name and header fields regardless of ASCII case, both giving
 * an empty string when nothing matches.
 */
#include "panel/sources/panel_request.h"

namespace kel::driver {
namespace {

// Folds only A to Z, so the result does not depend on the locale.
char header_name_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool same_header_name(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (header_name_lower(a[i]) != header_name_lower(b[i])) return false;
  return true;
}

}  // namespace

std::string PanelRequest::param(const std::string& name) const {
  const auto it = query.find(name);
  return it == query.end() ? std::string() : it->second;
}

std::string PanelRequest::header(std::string_view name) const {
  for (const auto& [field, value] : headers)
    if (same_header_name(field, name)) return value;
  return {};
}

}  // namespace kel::driver
