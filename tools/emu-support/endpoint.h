#pragma once
// An IPv4 address and UDP port, as the emulators send to and hear from them.
#include <cstdint>
#include <string>
#include <string_view>

namespace kel::emu {

struct Endpoint {
  uint32_t address = 0;  // network byte order
  uint16_t port = 0;     // host order

  bool valid() const { return address != 0 && port != 0; }
  bool operator==(const Endpoint&) const = default;
};

// Parses dotted IPv4 text ("10.77.0.2") into *out (network byte order); false when it is not one.
bool parse_ipv4(std::string_view text, uint32_t* out);
// Parses "a.b.c.d:port" with a port of 1..65535; false when it is not one.
bool parse_endpoint(std::string_view text, Endpoint* out);
// The address in dotted form.
std::string ipv4_string(uint32_t address);
// "a.b.c.d:port".
std::string endpoint_string(const Endpoint& endpoint);

}  // namespace kel::emu
