#include "panel/flash/flash_api_text.h"

#include <cstdio>

namespace kel::driver::flash {

std::string json_escape(const std::string& text) {
  std::string out;
  out.reserve(text.size() + 8);
  for (const char c : text) {
    const unsigned char u = static_cast<unsigned char>(c);
    if (c == '\n') {
      out += "\\n";
    } else if (u < 0x20) {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\u%04x", u);
      out += buf;
    } else if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else {
      out += c;
    }
  }
  return out;
}

std::string error_body(const std::string& code, const std::string& detail) {
  std::string body = "{\"ok\":false,\"error\":\"" + json_escape(code) + "\"";
  if (!detail.empty()) body += ",\"detail\":\"" + json_escape(detail) + "\"";
  return body + "}";
}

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
