/*
 * Converts IPv4 addresses to and from text and picks the next server to try. The choice keeps no
 * state: it finds the current target in an ordered candidate list and steps to the next one, so
 * repeated calls walk through the servers as the caller updates the current target.
 */
#include "driver/bridge/target_choice.h"


#include <arpa/inet.h>

namespace kel::driver {

std::string dotted_quad(uint32_t address) {
  char text[INET_ADDRSTRLEN] = "0.0.0.0";
  in_addr a{};
  a.s_addr = address;
  ::inet_ntop(AF_INET, &a, text, sizeof text);
  return text;
}

bool parse_dotted_quad(const std::string& text, uint32_t* address) {
  in_addr a{};
  // On failure *address is left untouched; a null address only checks the text.
  if (::inet_pton(AF_INET, text.c_str(), &a) != 1) return false;
  if (address != nullptr) *address = a.s_addr;
  return true;
}

TargetChoice choose_server(const CurrentTarget& current, const std::vector<TargetCandidate>& candidates,
                           uint16_t default_port) {
  TargetChoice none;
  if (current.server_address_given || current.receiving || current.recently_switched) return none;
  std::vector<const TargetCandidate*> ordered;
  ordered.reserve(candidates.size());
  for (const auto& c : candidates)
    if (!c.wireless && c.ip.rfind("127.", 0) == 0) ordered.push_back(&c);
  for (const auto& c : candidates)
    if (!c.wireless && c.ip.rfind("127.", 0) != 0) ordered.push_back(&c);
  if (ordered.empty()) return none;
  size_t pick = 0;
  for (size_t i = 0; i < ordered.size(); ++i) {
    if (ordered[i]->ip == current.ip) {
      // With three candidates and the current one at index 2, (2 + 1) % 3 gives index 0.
      pick = (i + 1) % ordered.size();
      break;
    }
  }
  const TargetCandidate& taken = *ordered[pick];
  // A lone candidate that is already the target wraps to itself.
  if (taken.ip == current.ip) return none;
  return TargetChoice{true, taken.ip, taken.port != 0 ? taken.port : default_port};
}

}  // namespace kel::driver
