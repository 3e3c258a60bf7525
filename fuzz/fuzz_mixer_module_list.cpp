// links: kel_panel_modules
// Feeds arbitrary text as the mixer server's module list: whatever the document holds, reading it
// never throws, and every record it gives has a text id and a state word.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include <nlohmann/json.hpp>

#include "panel/modules/mixer_module_list.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const nlohmann::json document =
      nlohmann::json::parse(reinterpret_cast<const char*>(data), reinterpret_cast<const char*>(data) + size, nullptr,
                            false);
  std::vector<kel::modules::InstalledModule> local(1);
  local[0].id = "a.b";
  local[0].version = "1.0.0";
  local[0].valid = true;
  std::vector<kel::modules::InstalledModule> modules;
  std::map<std::string, std::string> states;
  kel::driver::modules::parse_mixer_modules(document, local, modules, states);
  if (states.size() > modules.size()) std::abort();
  for (const kel::modules::InstalledModule& m : modules)
    if (states.count(m.id) == 0) std::abort();
  return 0;
}
