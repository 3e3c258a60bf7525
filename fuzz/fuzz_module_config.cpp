// links: kel_modules
// A module's configuration text as a user or a package may give it: an accepted text becomes one
// compact object that reads back to itself, and a refused one leaves the
// output alone.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "modules/config_object.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  std::string out = "untouched";
  if (!kel::modules::compact_config_object(text, out)) {
    if (out != "untouched") std::abort();
    return 0;
  }
  if (out.empty() || out.front() != '{' || out.back() != '}') std::abort();
  std::string again;
  if (!kel::modules::compact_config_object(out, again) || again != out) std::abort();
  return 0;
}
