#pragma once
// Which interface names the system gives its Ethernet adapters.
#include <string_view>

namespace kel::platform::net {

// True when name is the kind an Ethernet adapter gets: "en..." (macOS; Linux's predictable names)
// or "eth..." (Linux's kernel names).
bool is_ethernet_interface_name(std::string_view name);

}  // namespace kel::platform::net
