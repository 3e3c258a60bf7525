#pragma once
#include <cstdint>
#include <string>

namespace kel::driver::flash {

// One disk that may receive a card image.
struct DiskInfo {
  std::string id;        // name of the whole disk
  std::string name;      // the medium's name, "USB" when the system gives none
  uint64_t size = 0;     // the medium's size in bytes
  std::string stagebox;  // mount path of a valid stagebox card volume on it, empty when none
};

}  // namespace kel::driver::flash
