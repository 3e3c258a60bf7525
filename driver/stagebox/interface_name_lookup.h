#pragma once
#include <cstdint>
#include <functional>
#include <string>

namespace kel::driver {

// Translates between interface names and indexes; an empty member uses the system's tables.
struct InterfaceNameLookup {
  std::function<uint32_t(const std::string& name)> index_of;  // 0 when empty or unknown
  std::function<std::string(uint32_t index)> name_of;         // empty when unknown

  // The index of name; 0 for an empty or unknown name.
  uint32_t index(const std::string& name) const;
  // The name of index; empty for 0 or an unknown index.
  std::string name(uint32_t index) const;
};

}  // namespace kel::driver
