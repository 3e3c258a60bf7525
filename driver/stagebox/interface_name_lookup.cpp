/*
 * Maps interface names to indexes and back, through the caller's function when one is set and the
 * system's calls otherwise; 0 and the empty string stand for no interface.
 */
#include "driver/stagebox/interface_name_lookup.h"

#include <net/if.h>

namespace kel::driver {

uint32_t InterfaceNameLookup::index(const std::string& name) const {
  if (name.empty()) return 0;
  if (index_of) return index_of(name);
  return if_nametoindex(name.c_str());
}

std::string InterfaceNameLookup::name(uint32_t index) const {
  if (index == 0) return {};
  if (name_of) return name_of(index);
  char buffer[IF_NAMESIZE + 1] = {};
  if (!if_indextoname(index, buffer)) return {};
  return buffer;
}

}  // namespace kel::driver
