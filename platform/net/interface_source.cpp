/*
 * Reads the host's interfaces from two places: getifaddrs for the address records and the sysfs
 * network folder for the wireless names. list_addresses walks the list twice, first collecting
 * interface indexes from the link entries, then building one record per entry and looking its
 * index up by name. wireless_names scans the folder and sorts what it finds by interface index.
 * Nothing is cached between calls, so each call shows the system as it is then.
 */
#include "platform/net/interface_source.h"

#include <dirent.h>
#include <ifaddrs.h>
#include <linux/if_packet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <limits>
#include <utility>

namespace kel::platform::net {
namespace {

struct IfaddrsDeleter {
  void operator()(ifaddrs* list) const { freeifaddrs(list); }
};

struct DirDeleter {
  void operator()(DIR* dir) const { ::closedir(dir); }
};

// The interface part of a Linux address label ("eth0:1" -> "eth0"): BSD names carry no label.
std::string interface_name_of(const char* label) {
  // A name without a colon is returned whole.
  const char* colon = std::strchr(label, ':');
  return colon ? std::string(label, colon) : std::string(label);
}

bool path_exists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

// The number in sysfs "ifindex", or the largest value when it cannot be read.
uint32_t read_ifindex(const std::string& path) {
  // The largest value makes an interface with an unreadable index sort behind the others in
  // wireless_names instead of dropping it.
  uint32_t index = std::numeric_limits<uint32_t>::max();
  FILE* f = std::fopen(path.c_str(), "re");
  if (!f) return index;
  unsigned value = 0;
  if (std::fscanf(f, "%u", &value) == 1) index = value;
  std::fclose(f);
  return index;
}

class SystemInterfaceSource final : public IInterfaceSource {
 public:
  explicit SystemInterfaceSource(std::string sysfs_root) : sysfs_root_(std::move(sysfs_root)) {}

  std::vector<InterfaceAddressRecord> list_addresses() override {
    ifaddrs* raw = nullptr;
    if (getifaddrs(&raw) != 0 || raw == nullptr) return {};
    // The list is owned from here on, so it is freed on each way out; the records copy what they
    // need from it.
    std::unique_ptr<ifaddrs, IfaddrsDeleter> list(raw);

    std::vector<InterfaceAddressRecord> out;
    // The index of every name: the link entries carry it; other names cost one if_nametoindex each.
    std::vector<std::pair<std::string, uint32_t>> indexes;
    // This pass has to finish before records are built, because an address entry could otherwise
    // come up before the link entry that carries its index.
    for (const ifaddrs* ifa = list.get(); ifa != nullptr; ifa = ifa->ifa_next) {
      if (!ifa->ifa_name || !ifa->ifa_addr || ifa->ifa_addr->sa_family != AF_PACKET) continue;
      sockaddr_ll sll{};
      // Copied out rather than read through a cast pointer, which avoids aliasing and alignment
      // trouble.
      std::memcpy(&sll, ifa->ifa_addr, sizeof sll);
      const std::string name = interface_name_of(ifa->ifa_name);
      if (sll.sll_ifindex > 0 && !name.empty()) indexes.emplace_back(name, static_cast<uint32_t>(sll.sll_ifindex));
    }
    for (const ifaddrs* ifa = list.get(); ifa != nullptr; ifa = ifa->ifa_next) {
      // An entry without an address still yields a record, with family kOther and has_address
      // false; other families such as IPv6 set has_address but leave address at 0.
      InterfaceAddressRecord rec;
      if (ifa->ifa_name) rec.name = interface_name_of(ifa->ifa_name);
      if (ifa->ifa_flags & IFF_UP) rec.flags |= kInterfaceUp;
      if (ifa->ifa_flags & IFF_LOOPBACK) rec.flags |= kInterfaceLoopback;
      if (ifa->ifa_addr) {
        rec.has_address = true;
        if (ifa->ifa_addr->sa_family == AF_INET) {
          rec.family = AddressFamily::kIpv4;
          sockaddr_in sin{};
          std::memcpy(&sin, ifa->ifa_addr, sizeof sin);
          rec.address = sin.sin_addr.s_addr;
          if (ifa->ifa_netmask) {
            sockaddr_in mask{};
            std::memcpy(&mask, ifa->ifa_netmask, sizeof mask);
            rec.has_netmask = true;
            rec.netmask = mask.sin_addr.s_addr;
          }
        } else if (ifa->ifa_addr->sa_family == AF_PACKET) {
          rec.family = AddressFamily::kLink;
          sockaddr_ll sll{};
          std::memcpy(&sll, ifa->ifa_addr, sizeof sll);
          // Loopback has no hardware address on BSD; Linux reports six zero bytes for it.
          if (!(ifa->ifa_flags & IFF_LOOPBACK)) {
            // Some link types have longer addresses than the record holds: a length of 20 is cut
            // to 8, so the copy stays inside link_address.
            rec.link_address_len = std::min<uint8_t>(sll.sll_halen, sizeof rec.link_address);
            std::memcpy(rec.link_address, sll.sll_addr, rec.link_address_len);
          }
        }
      }
      if (!rec.name.empty()) {
        // An address labelled "eth0:1" was shortened to "eth0" above, so it finds the index of the
        // link entry for eth0.
        auto it = std::find_if(indexes.begin(), indexes.end(), [&](const auto& p) { return p.first == rec.name; });
        if (it == indexes.end()) {
          // if_nametoindex gives 0 for a name it cannot resolve. That 0 is stored too, so a name
          // that fails is looked up once per call.
          indexes.emplace_back(rec.name, if_nametoindex(rec.name.c_str()));
          it = indexes.end() - 1;
        }
        rec.ifindex = it->second;
      }
      out.push_back(std::move(rec));
    }
    return out;
  }

  std::vector<std::string> wireless_names() override {
    const std::string base = sysfs_root_ + "/class/net";
    std::unique_ptr<DIR, DirDeleter> dir(::opendir(base.c_str()));
    if (!dir) return {};
    std::vector<std::pair<uint32_t, std::string>> found;
    while (const dirent* e = ::readdir(dir.get())) {
      const std::string name = e->d_name;
      if (name == "." || name == "..") continue;
      const std::string folder = base + "/" + name;
      // Either entry is enough to count the interface as wireless.
      if (!path_exists(folder + "/wireless") && !path_exists(folder + "/phy80211")) continue;
      found.emplace_back(read_ifindex(folder + "/ifindex"), name);
    }
    dir.reset();
    // readdir gives no useful order. Pairs compare by index first, then by name: wlan1 with index
    // 3 comes before wlan0 with index 5.
    std::sort(found.begin(), found.end());
    std::vector<std::string> names;
    names.reserve(found.size());
    for (auto& f : found) names.push_back(std::move(f.second));
    return names;
  }

 private:
  std::string sysfs_root_;
};

}  // namespace

std::shared_ptr<IInterfaceSource> make_system_interface_source(const std::string& sysfs_root) {
  return std::make_shared<SystemInterfaceSource>(sysfs_root);
}

}  // namespace kel::platform::net
