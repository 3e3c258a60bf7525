/*
 * Decides from sysfs whether a named block device is a whole external disk of an accepted size.
 * is_external_usb_disk rejects an unsuitable name before it becomes part of a path, reads the
 * attributes below the configurable system root and passes their text to parsing functions that
 * touch no file. Nothing is cached, so each call judges the device tree as it is at that moment.
 */
#include "platform/disks.h"

#include <cctype>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "platform/paths.h"

namespace kel::platform::disks {
namespace {

namespace fs = std::filesystem;

constexpr uint64_t kSectorBytes = 512;  // sysfs counts a block device's size in 512-byte sectors
constexpr const char* kInternalPrefixes[] = {"loop", "ram", "zram", "dm-", "md", "nbd", "sr"};

bool plain_device_name(const std::string& name) {
  if (name.empty() || name.size() > 64) return false;
  // Neither '/' nor '.' passes, so an accepted name stays a single path component when it is
  // appended to a sysfs path.
  for (const char c : name)
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '-' && c != '_') return false;
  return true;
}

// The first line of a small sysfs attribute, trimmed; empty when it cannot be read.
std::string read_attribute(const fs::path& path) {
  std::ifstream in(path);
  if (!in) return {};
  std::ostringstream contents;
  contents << in.rdbuf();
  return sysfs_attribute_text(contents.str());
}

bool parse_u64(const std::string& text, uint64_t* value) {
  // Nineteen digits reach at most 9,999,999,999,999,999,999, which fits in 64 bits, so the loop
  // below cannot overflow.
  if (text.empty() || text.size() > 19) return false;
  uint64_t v = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + static_cast<uint64_t>(c - '0');
  }
  *value = v;
  return true;
}

// True when the device's place in the device tree (below the system root) passes a USB bus ("usbN")
// above the device's own folder, whose name is the device's and no bus.
bool below_usb_bus(const fs::path& root, const fs::path& device_dir) {
  std::error_code ec;
  // Entries of sys/class/block are symbolic links into the device tree, so the link is resolved
  // before its ancestors are looked at; the root is resolved too, so that both paths have the same
  // form.
  const fs::path real = fs::canonical(device_dir, ec);
  if (ec) return false;
  const fs::path real_root = fs::canonical(root, ec);
  if (ec) return false;
  const fs::path inside = real.lexically_relative(real_root).parent_path();
  for (const fs::path& part : inside) {
    const std::string s = part.string();
    // At least one digit and nothing else must follow: "usb2" matches, while "usb" and
    // "usb2-port1" do not.
    if (s.size() > 3 && s.compare(0, 3, "usb") == 0 &&
        s.find_first_not_of("0123456789", 3) == std::string::npos)
      return true;
  }
  return false;
}

}  // namespace

std::string sysfs_attribute_text(std::string_view contents) {
  const std::string_view line = contents.substr(0, contents.find('\n'));
  const size_t begin = line.find_first_not_of(" \t\r\n");
  const size_t end = line.find_last_not_of(" \t\r\n");
  return begin == std::string_view::npos ? std::string() : std::string(line.substr(begin, end - begin + 1));
}

bool is_candidate_disk_name(const std::string& name) {
  if (!plain_device_name(name)) return false;
  for (const char* prefix : kInternalPrefixes)
    if (name.compare(0, std::char_traits<char>::length(prefix), prefix) == 0) return false;
  return true;
}

bool external_disk_bytes(const std::string& size_text, uint64_t* bytes) {
  uint64_t sectors = 0;
  if (!parse_u64(size_text, &sectors)) return false;
  // Testing the sector count before multiplying keeps the product from wrapping; the limit works
  // out at 500,000,000 sectors, and exactly that many still pass.
  if (sectors == 0 || sectors > kMaxExternalDiskBytes / kSectorBytes) return false;
  *bytes = sectors * kSectorBytes;
  return true;
}

std::string disk_media_name(const std::string& vendor, const std::string& model) {
  const std::string both = vendor.empty() || model.empty() ? vendor + model : vendor + " " + model;
  return both.empty() ? "USB" : both;
}

bool is_external_usb_disk(const std::string& name, std::string* media_name, uint64_t* size) {
  if (!is_candidate_disk_name(name)) return false;
  const std::string root_text = paths::system_root();
  const fs::path root = root_text.empty() ? fs::path("/") : fs::path(root_text);
  const fs::path dir = root / "sys/class/block" / name;
  std::error_code ec;
  if (!fs::is_directory(dir, ec)) return false;
  // sysfs gives this attribute to partitions only, so its presence rules the name out.
  if (fs::exists(dir / "partition", ec)) return false;
  const bool removable = read_attribute(dir / "removable") == "1";
  // USB hard disks often report removable as 0, so a place below a USB bus is accepted as well.
  if (!removable && !below_usb_bus(root, dir)) return false;
  uint64_t bytes = 0;
  if (!external_disk_bytes(read_attribute(dir / "size"), &bytes)) return false;
  // The outputs are written after the last check, so a false result leaves the caller's variables
  // unchanged.
  if (media_name)
    *media_name = disk_media_name(read_attribute(dir / "device/vendor"), read_attribute(dir / "device/model"));
  if (size) *size = bytes;
  return true;
}

}  // namespace kel::platform::disks
