#pragma once
// The firewall's text listing of the rules of one name, as its command-line tool prints it in
// English or Russian (UTF-8, code page 866 or code page 1251): whether some rule lets the
// stagebox traffic in.
#include <string_view>

namespace kel::driver {

inline constexpr char kFirewallRuleName[] = "Kelvane Audio Stagebox";

// True when some rule block of the listing is enabled, for UDP, and names local ports 6134 and
// 6163 (on any of its lines); false for an empty listing.
bool firewall_listing_allows_stagebox(std::string_view listing);

}  // namespace kel::driver
