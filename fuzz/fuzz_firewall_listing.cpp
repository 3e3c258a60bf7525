// links: kel_panel_app
// The firewall rule listing parser on arbitrary command output.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "panel/app/firewall_rule_listing.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  (void)kel::driver::firewall_listing_allows_stagebox(std::string_view(reinterpret_cast<const char*>(data), size));
  return 0;
}
