#pragma once
// The host's network interfaces as the system reports them: every interface address (the
// interface-address list) and the names of the wireless interfaces. Code that classifies
// interfaces asks an IInterfaceSource, so tests can hand it a fake.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace kel::platform::net {

// The family of an interface address.
enum class AddressFamily : uint8_t {
  kOther,  // no address, or a family nobody here reads (IPv6 ...)
  kIpv4,
  kLink,   // a link-layer (hardware) address
};

// Interface flags carried in InterfaceAddressRecord::flags.
constexpr uint32_t kInterfaceUp = 0x1;
constexpr uint32_t kInterfaceLoopback = 0x8;

// One element of the interface-address list.
struct InterfaceAddressRecord {
  std::string name;                  // the interface name; empty when the system gives none
  AddressFamily family = AddressFamily::kOther;
  bool has_address = false;          // the element carries an address at all
  uint32_t address = 0;              // IPv4 address, network byte order (kIpv4 only)
  bool has_netmask = false;
  uint32_t netmask = 0;              // network byte order (kIpv4 only)
  uint32_t flags = 0;                // kInterfaceUp, kInterfaceLoopback
  uint8_t link_address[8] = {};      // hardware address bytes (kLink only)
  uint8_t link_address_len = 0;      // how many of link_address are valid
  uint32_t ifindex = 0;              // the interface index; 0 when the name does not resolve
};

// Where interface data comes from.
class IInterfaceSource {
 public:
  virtual ~IInterfaceSource() = default;
  // Every address of every interface, in the system's order; empty when the query fails.
  virtual std::vector<InterfaceAddressRecord> list_addresses() = 0;
  // The names of the wireless (IEEE 802.11) interfaces in the system's interface order; empty
  // when the query fails.
  virtual std::vector<std::string> wireless_names() = 0;
};

// The system's interfaces: getifaddrs for addresses, and the kernel's device folder (sysfs_root +
// "/class/net/IF/wireless" or ".../phy80211") for wireless interfaces. sysfs_root is "/sys"
// except in tests.
std::shared_ptr<IInterfaceSource> make_system_interface_source(const std::string& sysfs_root = "/sys");

}  // namespace kel::platform::net
