#pragma once
// Which mixer server the bridge sends to, among the servers its discovery beacon hears.
#include <cstdint>
#include <string>
#include <vector>

namespace kel::driver {

// The dotted quad of an IPv4 address in network byte order.
std::string dotted_quad(uint32_t address);
// The address (network byte order) of a dotted quad; false for any other text.
bool parse_dotted_quad(const std::string& text, uint32_t* address);

// A mixer server announced on the LAN.
struct TargetCandidate {
  std::string ip;        // dotted quad
  uint16_t port = 0;     // 0: the configured server port
  bool wireless = false;  // on a wireless subnet of this host
};

// The bridge's current target and what keeps it.
struct CurrentTarget {
  std::string ip;                     // dotted quad of the current server address
  bool server_address_given = false;  // named by the configuration: never changed
  bool receiving = false;             // data from the target within the last 15 s
  bool recently_switched = false;     // switched within the last second
};

struct TargetChoice {
  bool changed = false;
  std::string ip;
  uint16_t port = 0;
};

// The next target: no change while the address is given, data arrives or a switch is under a
// second old; otherwise, among the wired candidates (loopback ones first, each group in the given
// order), the one after the current target (wrapping), or the first when the current one is not
// among them. No change when that is the current target or no wired candidate exists.
TargetChoice choose_server(const CurrentTarget& current, const std::vector<TargetCandidate>& candidates,
                           uint16_t default_port);

}  // namespace kel::driver
