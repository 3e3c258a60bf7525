// links: kel_panel_flash
// Feeds arbitrary bytes to the release list parser and the version.json name reader: every path
// taken must come from a line of the text, with a 64-byte digest.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <string>
#include <string_view>
#include <unordered_set>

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
  // Each entry is a whole line of the text; the lines are gathered once, so the check stays linear.
  std::unordered_set<std::string_view> lines;
  for (size_t start = 0; start < text.size();) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    lines.insert(std::string_view(text).substr(start, end - start));
    start = end + 1;
  }
  for (const auto& [path, digest] : files) {
    if (digest.size() != 64 || !lines.contains(digest + "  " + path)) std::abort();
    (void)kel::driver::flash::is_forbidden_path(path);
    (void)kel::driver::flash::install_rank(path);
  }
  return 0;
}
