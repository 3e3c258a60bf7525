#pragma once
// One stagebox named with --box: its address and what it said of itself.
#include <string>

namespace kel::cli {

struct BundleBoxRecord {
  std::string ip;
  std::string node_id;
  std::string build_stamp;
};

}  // namespace kel::cli
