/*
 * Turns the system's address records into three views: all adapters, the wired ones and the set of
 * own addresses. The public functions differ only in where records come from: a given source, or
 * system_records() with system_wireless(). adapters_of() does the shared work, and the other two
 * views build on its result.
 */
#include "panel/app/network_adapter_lists.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <algorithm>
#include <exception>

#include "common/net/interface_rules.h"
#include "common/net/interface_table_cache.h"
#include "platform/net/wired_interface_name.h"

namespace kel::driver {
namespace {

using platform::net::AddressFamily;
using platform::net::InterfaceAddressRecord;

// The address must be in network byte order, as it goes into in_addr unchanged. A failed
// conversion gives an empty string.
std::string dotted(uint32_t address) {
  char text[INET_ADDRSTRLEN] = {};
  in_addr a{};
  a.s_addr = address;
  return ::inet_ntop(AF_INET, &a, text, sizeof text) ? std::string(text) : std::string();
}

bool is_ipv4(const InterfaceAddressRecord& record) { return record.has_address && record.family == AddressFamily::kIpv4; }

std::vector<NetworkAdapter> adapters_of(const std::vector<InterfaceAddressRecord>& records, const WirelessTest& wireless) {
  std::vector<NetworkAdapter> adapters;
  for (const InterfaceAddressRecord& record : records) {
    if (!is_ipv4(record)) continue;
    NetworkAdapter adapter;
    adapter.name = record.name.empty() ? "unknown" : record.name;
    if (std::any_of(adapters.begin(), adapters.end(), [&](const NetworkAdapter& a) { return a.name == adapter.name; }))
      continue;
    adapter.address = dotted(record.address);
    adapter.loopback = net::is_loopback_name(adapter.name);
    // The system is asked only when the name settles nothing, and an empty test leaves the
    // decision to the name.
    adapter.wireless =
        !adapter.loopback && (net::is_wireless_name(adapter.name) || (wireless && wireless(adapter.name)));
    adapters.push_back(std::move(adapter));
  }
  if (adapters.empty()) adapters.push_back(NetworkAdapter{"lo", "127.0.0.1", true, false});
  return adapters;
}

// A missing source or an exception gives no records, which adapters_of() turns into the single
// "lo" adapter.
std::vector<InterfaceAddressRecord> system_records() {
  auto source = net::interface_table_state().source();
  if (!source) return {};
  try {
    return source->list_addresses();
  } catch (const std::exception&) {
    return {};
  }
}

// A lookup that throws counts as not wireless, so the adapter stays in the list and the name rules
// alone decide.
bool system_wireless(std::string_view name) {
  try {
    return net::is_wireless_interface(name, true);
  } catch (const std::exception&) {
    return false;
  }
}

std::vector<WiredAdapter> wired_of(const std::vector<NetworkAdapter>& adapters) {
  std::vector<WiredAdapter> wired;
  for (const NetworkAdapter& adapter : adapters) {
    if (adapter.loopback || adapter.wireless || !platform::net::is_ethernet_interface_name(adapter.name)) continue;
    if (std::any_of(wired.begin(), wired.end(), [&](const WiredAdapter& w) { return w.name == adapter.name; })) continue;
    wired.push_back(WiredAdapter{adapter.name, adapter.address});
  }
  return wired;
}

std::set<std::string> addresses_of(const std::vector<InterfaceAddressRecord>& records, const WirelessTest& wireless) {
  std::set<std::string> addresses;
  for (const NetworkAdapter& adapter : adapters_of(records, wireless)) addresses.insert(adapter.address);
  for (const InterfaceAddressRecord& record : records)
    if (is_ipv4(record)) addresses.insert(dotted(record.address));
  return addresses;
}

}  // namespace

std::vector<NetworkAdapter> list_ipv4_adapters(platform::net::IInterfaceSource& source, const WirelessTest& wireless) {
  return adapters_of(source.list_addresses(), wireless);
}

std::vector<NetworkAdapter> list_ipv4_adapters() { return adapters_of(system_records(), system_wireless); }

std::vector<WiredAdapter> wired_adapters(platform::net::IInterfaceSource& source, const WirelessTest& wireless) {
  return wired_of(list_ipv4_adapters(source, wireless));
}

std::vector<WiredAdapter> wired_adapters() { return wired_of(list_ipv4_adapters()); }

std::set<std::string> local_ipv4_addresses(platform::net::IInterfaceSource& source, const WirelessTest& wireless) {
  return addresses_of(source.list_addresses(), wireless);
}

std::set<std::string> local_ipv4_addresses() { return addresses_of(system_records(), system_wireless); }

}  // namespace kel::driver
