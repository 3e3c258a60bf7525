#pragma once
// What a network interface's driver says about its link: MTU, speed, duplex and energy-efficient
// Ethernet (the ethtool interface of the kernel).
#include <cstdint>
#include <optional>
#include <string>

namespace kel::platform::net {

struct LinkMedia {
  std::optional<int32_t> speed_mbps;  // no value when the driver does not know
  std::optional<bool> full_duplex;    // no value when the driver does not know
  std::optional<bool> eee_enabled;    // no value when the driver does not support the query
};

// The MTU of the named interface (at most 15 characters of the name are used); 0 when it cannot be read.
uint32_t interface_mtu(const std::string& name);

// The link facts of the named interface; no value when the driver answers no link query.
std::optional<LinkMedia> read_link_media(const std::string& name);

}  // namespace kel::platform::net
