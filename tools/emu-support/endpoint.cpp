/*
 * Converts between endpoint text and numbers, keeping addresses in network byte order and ports in
 * host order. The parsers write *out only on success.
 */
#include "tools/emu-support/endpoint.h"

#include <arpa/inet.h>

#include <charconv>
#include <cstdio>
#include <cstring>

namespace kel::emu {

bool parse_ipv4(std::string_view text, uint32_t* out) {
  if (text.empty() || text.size() > 15) return false;
  char buffer[16] = {};
  std::memcpy(buffer, text.data(), text.size());
  in_addr a{};
  if (::inet_pton(AF_INET, buffer, &a) != 1) return false;
  if (out != nullptr) *out = a.s_addr;
  return true;
}

bool parse_endpoint(std::string_view text, Endpoint* out) {
  const size_t colon = text.rfind(':');
  if (colon == std::string_view::npos) return false;
  uint32_t address = 0;
  if (!parse_ipv4(text.substr(0, colon), &address)) return false;
  const std::string_view port_text = text.substr(colon + 1);
  unsigned port = 0;
  const auto [end, ec] = std::from_chars(port_text.data(), port_text.data() + port_text.size(), port);
  // Comparing end refuses trailing text such as "80x"; 65536 still fits in unsigned, so the range
  // check has to catch it.
  if (ec != std::errc() || end != port_text.data() + port_text.size() || port == 0 || port > 65535) return false;
  if (out != nullptr) *out = Endpoint{address, uint16_t(port)};
  return true;
}

std::string ipv4_string(uint32_t address) {
  uint8_t o[4];
  std::memcpy(o, &address, 4);
  char text[16];
  std::snprintf(text, sizeof text, "%u.%u.%u.%u", o[0], o[1], o[2], o[3]);
  return text;
}

std::string endpoint_string(const Endpoint& e) { return ipv4_string(e.address) + ":" + std::to_string(e.port); }

}  // namespace kel::emu
