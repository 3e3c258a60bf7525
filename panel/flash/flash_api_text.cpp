#include "panel/flash/flash_api_text.h"

#include <cstdio>

namespace kel::driver::flash {

std::string query_value(const std::map<std::string, std::string>& query, const std::string& name) {
  const auto it = query.find(name);
  return it == query.end() ? std::string() : it->second;
}

bool looks_like_ipv4(const std::string& text) {
  if (text.size() < 7 || text.size() > 15) return false;
  int dots = 0;
  for (const char c : text) {
    if (c == '.') ++dots;
    else if (c < '0' || c > '9') return false;
  }
  return dots == 3;
}

}  // namespace kel::driver::flash
