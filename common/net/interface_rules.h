#pragma once
// Which interfaces are wired and which are wireless. The questions that name no table read the
// process-wide cached table; with refresh false they never query the system once a table exists.
#include <cstdint>
#include <string_view>
#include <vector>

#include "common/net/interface_entry.h"
#include "common/net/interface_table.h"

namespace kel::net {

// True when the name contains "wlan" or "wifi" or begins with "ap" (byte-exact, case-sensitive).
bool is_wireless_name(std::string_view name);
// True when the name begins with "lo".
bool is_loopback_name(std::string_view name);

// Copies of the table's entries that are neither loopback nor wireless, in table order.
std::vector<InterfaceEntry> wired_interfaces(const InterfaceTable& table);

// True when the interface is wireless by name or listed as wireless in the table.
bool is_wireless_interface(const InterfaceTable& table, std::string_view name);
// The same against the process-wide table for the given refresh.
bool is_wireless_interface(std::string_view name, bool refresh);

// True when the first non-loopback entry whose subnet holds the address (network byte order) is a
// wireless interface of the table.
bool is_on_wireless_subnet(const InterfaceTable& table, uint32_t address);
// The same against the process-wide table for the given refresh.
bool is_on_wireless_subnet(uint32_t address, bool refresh);

}  // namespace kel::net
