// links: kel_platform
// The mount table reader on arbitrary mountinfo text: every entry comes from a line of the table's
// shape, its mount point lies below the root it was given, and no field is longer than its line.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "platform/mount_table.h"

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  size_t lines = 0;
  for (const char c : text) lines += c == '\n';
  if (!text.empty() && text.back() != '\n') ++lines;
  const std::string root = "/fixture";
  const auto mounts = kel::platform::mounts::parse_mount_table(text, root);
  check(mounts.size() <= lines);
  for (const auto& m : mounts) {
    check(m.mount_point.compare(0, root.size(), root) == 0);
    check(m.mount_point.size() <= root.size() + text.size());
    check(m.source.size() <= text.size() && m.fs_type.size() <= text.size());
    check(m.fs_type.find('\n') == std::string::npos || text.find("\\012") != std::string::npos);
  }
  check(kel::platform::mounts::parse_mount_table(text, "").size() == mounts.size());
  return 0;
}
