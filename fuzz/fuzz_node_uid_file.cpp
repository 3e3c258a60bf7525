// links: kel_bridge
// The node uid file's text parser over arbitrary file contents: it must never read out of bounds,
// and whatever it accepts must print back to the same 32 digits.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "driver/bridge/node_uid_file.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto uid = kel::driver::parse_node_uid_text(text);
  if (uid) {
    const std::string hex = kel::driver::node_uid_to_hex(*uid);
    if (text.substr(0, 32) != hex) std::abort();
    const auto again = kel::driver::parse_node_uid_text(hex + "\n");
    if (!again || *again != *uid) std::abort();
  }
  return 0;
}
