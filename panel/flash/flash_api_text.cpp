#include "panel/flash/flash_api_text.h"

#include <cstdio>

namespace kel::driver::flash {

bool looks_like_ipv4(const std::string& text) {
  if (text.size() < 7 || text.size() > 15) return false;
  int dots = 0;
  for (const char c : text) {
    if (c == '.') ++dots;
    else if (c < '0' || c > '9') return false;
  }
  return dots == 3;
}

}  // namespace kel::driver::flash
