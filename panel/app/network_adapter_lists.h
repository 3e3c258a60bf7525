#pragma once
// The host's IPv4 interfaces as the panel offers them: every adapter, the wired adapters a user
// may choose for stagebox traffic, and the set of this host's addresses. Computed afresh per call.
#include <functional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "platform/net/interface_source.h"

namespace kel::driver {

struct NetworkAdapter {
  std::string name;     // "unknown" when the system gives none
  std::string address;  // dotted IPv4
  bool loopback = false;
  bool wireless = false;
};

struct WiredAdapter {
  std::string name;
  std::string address;
};

// Whether the system lists an interface as wireless (names with "wlan" or "wifi" or beginning
// with "ap" count as wireless whatever it says).
using WirelessTest = std::function<bool(std::string_view name)>;

// One adapter per interface name that has an IPv4 address (up or down), with its first address,
// in the system's order; a failed or empty listing gives the one adapter "lo" 127.0.0.1 (loopback).
std::vector<NetworkAdapter> list_ipv4_adapters(platform::net::IInterfaceSource& source, const WirelessTest& wireless);
// The same from the system's interfaces and interface table.
std::vector<NetworkAdapter> list_ipv4_adapters();

// The adapters that are neither loopback nor wireless and carry an Ethernet name, once per name,
// in adapter order.
std::vector<WiredAdapter> wired_adapters(platform::net::IInterfaceSource& source, const WirelessTest& wireless);
// The same from the system's interfaces and interface table.
std::vector<WiredAdapter> wired_adapters();

// The adapters' addresses and every IPv4 address the system lists (loopback and down interfaces
// included); only "127.0.0.1" when the listing fails.
std::set<std::string> local_ipv4_addresses(platform::net::IInterfaceSource& source, const WirelessTest& wireless);
// The same from the system's interfaces and interface table.
std::set<std::string> local_ipv4_addresses();

}  // namespace kel::driver
