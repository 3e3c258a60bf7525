// links: kel_panel_flash
// Feeds arbitrary bytes to the release list parser and the version.json name reader: every path
// taken must come from a line of the text, with a 64-byte digest.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <string>

#include "panel/flash/install_order.h"
#include "panel/flash/release_info.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  (void)kel::driver::flash::release_name_from_version_json(text);
  std::map<std::string, std::string> files;
  std::string error;
  const bool ok = kel::driver::flash::parse_release_list(
      text, [](const std::string& path) { return path.size() % 7 != 3; }, files, &error);
  if (ok == files.empty() && ok) std::abort();
  for (const auto& [path, digest] : files) {
    if (digest.size() != 64 || text.find(digest + "  " + path) == std::string::npos) std::abort();
    (void)kel::driver::flash::is_forbidden_path(path);
    (void)kel::driver::flash::install_rank(path);
  }
  return 0;
}
