// links: kel_modules
// Feeds arbitrary text to the module.json parser: a failure sets a message and leaves the output
// alone; a success gives a manifest whose values pass their own rules.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "modules/capability.h"
#include "modules/manifest.h"
#include "modules/module_names.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  kel::modules::Manifest m;
  m.id = "untouched";
  std::string error;
  if (!kel::modules::parse_manifest(text, m, &error)) {
    if (error.empty() || m.id != "untouched") std::abort();
    return 0;
  }
  if (!kel::modules::is_valid_module_id(m.id) || m.parts.empty() || m.parts.size() > 64) std::abort();
  for (const kel::modules::Part& part : m.parts) {
    if (!part.entry.starts_with("parts/")) std::abort();
    (void)kel::modules::part_dir(part);
    uint32_t in = 0;
    uint32_t out = 0;
    (void)kel::modules::parse_audio_port_caps(part.capabilities, in, out);
    if (in > 256 || out > 256) std::abort();
    for (const std::string& cap : part.capabilities)
      if (!kel::modules::is_valid_capability(cap)) std::abort();
  }
  std::map<std::string, kel::modules::SemVer> installed;
  installed["a.b"] = m.version;
  (void)kel::modules::satisfies_requirements(m, installed, &error);
  return 0;
}
