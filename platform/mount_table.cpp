/*
 * Turns the kernel's mount list and the directory of volume label links into plain records. Both
 * readers place the system root before the paths they open, while parse_mount_table works on text
 * alone. Fields are split at white space before their escapes are decoded, since a decoded space
 * would cut a path in two.
 */
#include "platform/mount_table.h"

#include <filesystem>
#include <fstream>
#include <sstream>

#include "platform/paths.h"

namespace kel::platform::mounts {
namespace {

namespace fs = std::filesystem;

// The path of a system file below the root (path given absolute).
std::string below_root(const std::string& absolute) {
  const std::string root = paths::system_root();
  return root.empty() ? absolute : root + absolute;
}

// A mountinfo field with its octal escapes (\040 for a space and the like) decoded.
std::string unescape_mount_field(const std::string& s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    // A first digit of at most 3 keeps the value within one byte: \040 gives 0*64 + 4*8 + 0 = 32,
    // a space. A backslash that starts no such escape is copied unchanged.
    if (s[i] == '\\' && i + 3 < s.size() && s[i + 1] >= '0' && s[i + 1] <= '3' &&
        s[i + 2] >= '0' && s[i + 2] <= '7' && s[i + 3] >= '0' && s[i + 3] <= '7') {
      out += static_cast<char>((s[i + 1] - '0') * 64 + (s[i + 2] - '0') * 8 + (s[i + 3] - '0'));
      i += 3;
    } else {
      out += s[i];
    }
  }
  return out;
}

}  // namespace

std::vector<MountEntry> parse_mount_table(const std::string& text, const std::string& root) {
  std::vector<MountEntry> mounts;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::vector<std::string> before;
    // The number of optional fields before the "-" varies, so everything up to it is collected;
    // the mount point is the fifth field, and the type and source follow the separator.
    std::string f;
    while (fields >> f && f != "-") before.push_back(f);
    std::string fs_type, source;
    if (before.size() < 5 || !(fields >> fs_type >> source)) continue;
    const std::string point = unescape_mount_field(before[4]);
    mounts.push_back({unescape_mount_field(source), root.empty() ? point : root + point, unescape_mount_field(fs_type)});
  }
  return mounts;
}

std::string volume_label_of_link_name(const std::string& link_name) { return unescape_mount_field(link_name); }

std::vector<MountEntry> read_mount_table() {
  std::ifstream in(below_root("/proc/self/mountinfo"));
  std::ostringstream text;
  text << in.rdbuf();
  return parse_mount_table(text.str(), paths::system_root());
}

std::map<std::string, std::string> read_volume_labels() {
  std::map<std::string, std::string> labels;
  std::error_code ec;
  // The error-code overloads end the loop instead of throwing, so a missing directory gives an
  // empty map.
  for (fs::directory_iterator it(below_root("/dev/disk/by-label"), ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code link_ec;
    const fs::path target = fs::read_symlink(it->path(), link_ec);
    if (link_ec) continue;
    // A link to "../../sdb1" is stored under "sdb1"; if two links lead to the same device, the one
    // read later wins.
    labels[target.filename().string()] = volume_label_of_link_name(it->path().filename().string());
  }
  return labels;
}

}  // namespace kel::platform::mounts
