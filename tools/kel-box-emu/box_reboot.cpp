/*
 * Decides whether a reboot request is accepted, without performing the restart: the answer carries
 * a flag for the caller to act on. The query is split into a map and the conditions are tested in
 * a fixed order, the first failure giving the reply.
 */
#include "tools/kel-box-emu/box_reboot.h"

#include <cstdio>
#include <map>

namespace kel::boxemu {
namespace {

// Unlike a strict parser it keeps a key without '=' with an empty value. A repeated key keeps its
// last value.
std::map<std::string, std::string, std::less<>> split_query(std::string_view query) {
  std::map<std::string, std::string, std::less<>> out;
  while (!query.empty()) {
    const size_t amp = query.find('&');
    const std::string_view piece = query.substr(0, amp);
    const size_t eq = piece.find('=');
    if (!piece.empty())
      out[std::string(piece.substr(0, eq))] = eq == std::string_view::npos ? std::string() : std::string(piece.substr(eq + 1));
    if (amp == std::string_view::npos) break;
    query.remove_prefix(amp + 1);
  }
  return out;
}

// Two lowercase digits per byte, zero-padded: 0x0a gives "0a", 16 characters in all. The token
// comparison is exact, so uppercase digits are refused.
std::string id_hex(const std::array<uint8_t, 8>& id) {
  std::string out;
  char two[3];
  for (const uint8_t b : id) {
    std::snprintf(two, sizeof two, "%02x", b);
    out += two;
  }
  return out;
}

RebootAnswer refusal(int status, const char* error) {
  return RebootAnswer{status, std::string("{\"ok\":false,\"error\":\"") + error + "\"}", false};
}

}  // namespace

RebootAnswer answer_reboot(std::string_view method, std::string_view query, const BoxOptions& options,
                           bool owner_streams) {
  if (method != "POST") return refusal(405, "method_not_allowed");
  const auto params = split_query(query);
  const auto confirm = params.find("confirm");
  if (confirm == params.end() || confirm->second != "1") return refusal(400, "confirm_required");
  if (options.node_id) {
    const auto token = params.find("token");
    if (token == params.end() || token->second != id_hex(*options.node_id)) return refusal(403, "bad_token");
  }
  const auto force = params.find("force");
  // Only the exact value "1" forces.
  if (owner_streams && (force == params.end() || force->second != "1")) return refusal(409, "streaming");
  return RebootAnswer{200, "{\"ok\":true,\"rebooting\":true}", true};
}

}  // namespace kel::boxemu
