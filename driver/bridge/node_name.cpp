/*
 * Turns the system's host name into the name a node announces, with a fixed fallback when there is
 * none.
 */
#include "driver/bridge/node_name.h"

#include <unistd.h>

#include <algorithm>
#include <cstring>

namespace kel::driver {
namespace {
constexpr size_t kMaxHostNameBytes = 127;
}  // namespace

std::optional<std::string> system_host_name() {
  char buf[kMaxHostNameBytes + 1] = {};
  if (::gethostname(buf, sizeof buf - 1) != 0) return std::nullopt;
  // POSIX leaves termination open when the name is truncated.
  buf[sizeof buf - 1] = '\0';
  return std::string(buf, ::strnlen(buf, sizeof buf - 1));
}

NodeName node_name_for_host(const std::optional<std::string>& reported) {
  NodeName out;
  std::string_view host = reported ? std::string_view(*reported) : std::string_view();
  // Without a NUL, find gives npos and the 127-byte limit applies.
  host = host.substr(0, std::min(host.find('\0'), kMaxHostNameBytes));
  if (host.empty()) {
    out.node_name = "KelvaneAudio-Mac";
    return out;
  }
  // "studio.local" gives "studio"; without ".local", npos keeps the whole name.
  out.host_name = std::string(host.substr(0, host.find(".local")));
  out.node_name = "KelvaneAudio-" + out.host_name;
  return out;
}

}  // namespace kel::driver
