/*
 * Turns the configured server text into an address and decides whether that server is this host.
 * Both paths trim the text in the same way first. Classification goes from cheap to costly: the
 * text, then the address value, and the interface table only when neither has settled it.
 */
#include "driver/bridge/server_locality.h"

#include <arpa/inet.h>

#include <cstring>

#include "common/net/interface_table_cache.h"

namespace kel::driver {
namespace {

bool is_trimmed(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

constexpr uint32_t kLoopbackAddress = 0x7F000001u;  // host byte order

}  // namespace

std::string_view trimmed_server_text(std::string_view text) {
  // The cut comes before the trim, so blanks in front of the NUL are removed too.
  const size_t nul = text.find('\0');
  if (nul != std::string_view::npos) text = text.substr(0, nul);
  while (!text.empty() && is_trimmed(text.front())) text.remove_prefix(1);
  while (!text.empty() && is_trimmed(text.back())) text.remove_suffix(1);
  return text;
}

uint32_t parse_server_address(std::string_view text) {
  text = trimmed_server_text(text);
  if (text == "localhost") return htonl(kLoopbackAddress);
  if (text.empty() || text == "auto") return 0;
  char buffer[INET_ADDRSTRLEN] = {};
  // A dotted quad has at most 15 characters, so longer texts cannot parse. The limit also keeps a
  // zero byte at the end of buffer, which inet_pton needs and a string_view does not promise.
  if (text.size() >= sizeof buffer) return 0;
  std::memcpy(buffer, text.data(), text.size());
  in_addr address{};
  return ::inet_pton(AF_INET, buffer, &address) == 1 ? address.s_addr : 0;
}

ServerLocality classify_server_locality(std::string_view server_ip, uint32_t server_address,
                                        const InterfaceTableSource& interface_table) {
  const std::string_view text = trimmed_server_text(server_ip);
  // Tested before the address, so these texts count as known even when server_address is 0.
  if (text == "127.0.0.1" || text == "localhost") return ServerLocality{true, true};
  ServerLocality out;
  out.address_known = server_address != 0;
  if (server_address == 0) return out;
  if ((ntohl(server_address) >> 24) == 127) {
    out.is_local = true;
    return out;
  }
  const auto table = interface_table ? interface_table(true) : nullptr;
  if (table) {
    for (const auto& e : table->entries) {
      if (e.address == server_address) {
        out.is_local = true;
        break;
      }
    }
  }
  return out;
}

ServerLocality classify_server_locality(std::string_view server_ip, uint32_t server_address) {
  return classify_server_locality(server_ip, server_address,
                                  [](bool refresh) { return net::get_interface_table(refresh); });
}

}  // namespace kel::driver
