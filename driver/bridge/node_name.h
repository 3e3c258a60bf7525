#pragma once
#include <optional>
#include <string>
#include <string_view>

namespace kel::driver {

// The name a node announces and the host name it was made from.
struct NodeName {
  std::string node_name;  // "KelvaneAudio-" + host name, or "KelvaneAudio-Mac"
  std::string host_name;  // the host name without its ".local" part; empty when none
};

// The system's host name (at most 127 bytes); nullopt when the system cannot say.
std::optional<std::string> system_host_name();

// The node name for a host name as the system reported it: the part before the first ".local"
// after "KelvaneAudio-"; a missing or empty host name gives "KelvaneAudio-Mac" and no host name.
NodeName node_name_for_host(const std::optional<std::string>& reported);

}  // namespace kel::driver
