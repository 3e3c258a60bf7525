/*
 * Picks the local interface that shares a subnet with the destination and binds a socket to it.
 * The destination text is parsed first, the interface list is then searched for the longest
 * matching prefix, and the result decides between binding to that address, binding to the wildcard
 * or leaving the socket alone. Addresses stay in network byte order throughout.
 */
#include "observation/route_interface_binding.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <bit>

#include "platform/net/data_socket.h"

namespace kel::driver {
namespace {

bool in_loopback_net(uint32_t address) { return (ntohl(address) >> 24) == 127; }

}  // namespace

std::optional<uint32_t> parse_ipv4_literal(const std::string& text) {
  in_addr parsed{};
  if (::inet_pton(AF_INET, text.c_str(), &parsed) != 1) return std::nullopt;
  return parsed.s_addr;
}

std::optional<net::Ipv4InterfaceAddress> choose_route_interface(const std::vector<net::Ipv4InterfaceAddress>& interfaces,
                                                                uint32_t destination) {
  if (destination == 0 || in_loopback_net(destination)) return std::nullopt;
  std::optional<net::Ipv4InterfaceAddress> best;
  int best_prefix = -1;
  for (const net::Ipv4InterfaceAddress& entry : interfaces) {
    if (entry.address == 0 || entry.netmask == 0 || in_loopback_net(entry.address)) continue;
    if ((entry.netmask & (entry.address ^ destination)) != 0) continue;
    const int prefix = std::popcount(entry.netmask);
    // Strictly greater, so the first of two equal prefixes stays; a /24 replaces a /16 found
    // earlier.
    if (prefix > best_prefix) {
      best = entry;
      best_prefix = prefix;
    }
  }
  return best;
}

int bind_to_route_interface(int socket, const std::string& destination, uint16_t local_port, bool always_bind,
                            const std::vector<net::Ipv4InterfaceAddress>& interfaces) {
  std::optional<net::Ipv4InterfaceAddress> chosen;
  // A host name does not parse and leaves chosen empty, just like a destination without a matching
  // subnet.
  if (const auto address = parse_ipv4_literal(destination)) chosen = choose_route_interface(interfaces, *address);
  // The outcome of this step is not examined; the address bind below runs either way and alone
  // gives the return value.
  if (chosen && chosen->ifindex != 0) platform::net::bind_socket_to_interface(socket, chosen->ifindex);
  if (!chosen && !always_bind) return 0;
  sockaddr_in local{};
  local.sin_family = AF_INET;
  local.sin_port = htons(local_port);
  // The chosen address is already in network byte order and must not be converted again.
  local.sin_addr.s_addr = chosen ? chosen->address : htonl(INADDR_ANY);
  return ::bind(socket, reinterpret_cast<const sockaddr*>(&local), sizeof local);
}

int bind_to_route_interface(int socket, const std::string& destination, uint16_t local_port, bool always_bind) {
  return bind_to_route_interface(socket, destination, local_port, always_bind, net::list_up_ipv4_interfaces());
}

}  // namespace kel::driver
