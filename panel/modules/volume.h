#pragma once
#include <string>

namespace kel::driver::modules {

// A mounted volume that may carry module packages.
struct Volume {
  std::string mount;  // mount path
  std::string name;   // volume name, empty when the system gives none
};

}  // namespace kel::driver::modules
