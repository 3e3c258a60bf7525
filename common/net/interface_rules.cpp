/*
 * Sorts interfaces into wired and wireless from two signs, name patterns and the table's wireless
 * list, with loopback names ruled out before either. The overloads that take no table fetch the
 * process-wide one and hold its shared pointer while they read, so a rebuild meanwhile cannot free
 * it. An empty name counts as neither wired nor wireless.
 */
#include "common/net/interface_rules.h"

#include <algorithm>

#include "common/net/interface_table_cache.h"

namespace kel::net {
namespace {

bool listed_wireless(const InterfaceTable& table, std::string_view name) {
  return std::any_of(table.wireless.begin(), table.wireless.end(),
                     [name](const std::string& w) { return std::string_view(w) == name; });
}

}  // namespace

bool is_wireless_name(std::string_view name) {
  return name.find("wlan") != std::string_view::npos || name.find("wifi") != std::string_view::npos ||
         name.starts_with("ap");
}

bool is_loopback_name(std::string_view name) { return name.starts_with("lo"); }

std::vector<InterfaceEntry> wired_interfaces(const InterfaceTable& table) {
  std::vector<InterfaceEntry> wired;
  for (const auto& entry : table.entries) {
    if (entry.name.empty() || is_loopback_name(entry.name)) continue;
    if (listed_wireless(table, entry.name) || is_wireless_name(entry.name)) continue;
    wired.push_back(entry);
  }
  return wired;
}

bool is_wireless_interface(const InterfaceTable& table, std::string_view name) {
  if (name.empty() || is_loopback_name(name)) return false;
  if (is_wireless_name(name)) return true;
  return listed_wireless(table, name);
}

bool is_wireless_interface(std::string_view name, bool refresh) {
  if (name.empty() || is_loopback_name(name)) return false;
  if (is_wireless_name(name)) return true;
  // Reached only when the name alone does not settle it, so the other names never touch the cache.
  const auto table = get_interface_table(refresh);
  return listed_wireless(*table, name);
}

bool is_on_wireless_subnet(const InterfaceTable& table, uint32_t address) {
  for (const auto& entry : table.entries) {
    if (((address ^ entry.address) & entry.netmask) != 0) continue;
    if (entry.name.empty() || is_loopback_name(entry.name)) continue;
    // A matching wired entry does not end the search; a later wireless entry on the same subnet
    // still gives true.
    if (is_wireless_name(entry.name) || listed_wireless(table, entry.name)) return true;
  }
  return false;
}

bool is_on_wireless_subnet(uint32_t address, bool refresh) {
  const auto table = get_interface_table(refresh);
  return is_on_wireless_subnet(*table, address);
}

}  // namespace kel::net
