#pragma once
// One box a measurement looks at.
#include <functional>
#include <string>
#include <vector>

namespace kel::driver::measure {

struct BoxRef {
  std::string ip;    // dotted IPv4 text, the address of every request to the box
  std::string name;  // the name the box announces
};

// The discovered boxes, in the registry's order.
using BoxListFn = std::function<std::vector<BoxRef>()>;

}  // namespace kel::driver::measure
