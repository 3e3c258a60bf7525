/*
 * Asks the kernel about a named interface through ioctl calls on a short-lived UDP socket, which
 * serves as a handle and carries no traffic. read_link_media makes two independent ethtool queries
 * and returns a value when at least one is answered.
 */
#include "platform/net/link_media.h"

#include <linux/ethtool.h>
#include <linux/sockios.h>
#include <net/if.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>

namespace kel::platform::net {
namespace {

bool ethtool_call(int fd, const std::string& name, void* command) {
  ifreq request{};
  // Copying at most 15 characters into the zeroed request keeps the name terminated.
  std::strncpy(request.ifr_name, name.c_str(), IFNAMSIZ - 1);
  request.ifr_data = static_cast<char*>(command);
  return ::ioctl(fd, SIOCETHTOOL, &request) == 0;
}

}  // namespace

uint32_t interface_mtu(const std::string& name) {
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return 0;
  ifreq request{};
  std::strncpy(request.ifr_name, name.c_str(), IFNAMSIZ - 1);
  uint32_t mtu = 0;
  if (::ioctl(fd, SIOCGIFMTU, &request) == 0 && request.ifr_mtu > 0) mtu = static_cast<uint32_t>(request.ifr_mtu);
  ::close(fd);
  return mtu;
}

std::optional<LinkMedia> read_link_media(const std::string& name) {
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::nullopt;
  std::optional<LinkMedia> media;
  ethtool_cmd settings{};
  settings.cmd = ETHTOOL_GSET;
  if (ethtool_call(fd, name, &settings)) {
    media.emplace();
    // The speed is stored in two 16-bit halves that this helper joins: 1 and 34464 give 100000.
    const uint32_t speed = ethtool_cmd_speed(&settings);
    if (speed != 0 && speed != static_cast<uint32_t>(SPEED_UNKNOWN) && speed <= 0x7fffffffu)
      media->speed_mbps = static_cast<int32_t>(speed);
    // An unknown duplex matches neither test and leaves the field without a value.
    if (settings.duplex == DUPLEX_FULL) media->full_duplex = true;
    if (settings.duplex == DUPLEX_HALF) media->full_duplex = false;
  }
  ethtool_eee eee{};
  eee.cmd = ETHTOOL_GEEE;
  if (ethtool_call(fd, name, &eee)) {
    if (!media) media.emplace();
    // True needs the feature both switched on and in use on the current link; an answered query
    // otherwise gives false, not an empty value.
    media->eee_enabled = eee.eee_enabled != 0 && eee.eee_active != 0;
  }
  ::close(fd);
  return media;
}

}  // namespace kel::platform::net
