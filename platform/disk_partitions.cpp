#include "platform/disk_partitions.h"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

#include "platform/paths.h"

namespace kel::platform::disks {
namespace {

namespace fs = std::filesystem;

fs::path system_root_path() {
  const std::string root = paths::system_root();
  return root.empty() ? fs::path("/") : fs::path(root);
}

// The path of a system file below the root (path given absolute).
std::string below_root(const std::string& absolute) {
  const std::string root = paths::system_root();
  return root.empty() ? absolute : root + absolute;
}

uint64_t read_sectors(const fs::path& file) {
  std::ifstream in(file);
  uint64_t v = 0;
  if (!(in >> v)) return 0;
  return v;
}

// A mountinfo field with its octal escapes (\040 for a space and the like) decoded.
std::string unescape_mount_field(const std::string& s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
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

struct MountRecord {
  std::string mount_point;
  std::string fs_type;
};

// Device path ("/dev/sdb1") to its first mount.
std::map<std::string, MountRecord> read_mounts() {
  std::map<std::string, MountRecord> mounts;
  std::ifstream in(below_root("/proc/self/mountinfo"));
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::vector<std::string> before;
    std::string f;
    while (fields >> f && f != "-") before.push_back(f);
    std::string fs_type, source;
    if (before.size() < 5 || !(fields >> fs_type >> source)) continue;
    const std::string device = unescape_mount_field(source);
    if (mounts.count(device)) continue;
    mounts[device] = {below_root(unescape_mount_field(before[4])), unescape_mount_field(fs_type)};
  }
  return mounts;
}

// Device name ("sdb1") to its label, from the by-label links.
std::map<std::string, std::string> read_labels() {
  std::map<std::string, std::string> labels;
  std::error_code ec;
  for (fs::directory_iterator it(below_root("/dev/disk/by-label"), ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code link_ec;
    const fs::path target = fs::read_symlink(it->path(), link_ec);
    if (link_ec) continue;
    labels[target.filename().string()] = unescape_mount_field(it->path().filename().string());
  }
  return labels;
}

}  // namespace

std::vector<std::string> whole_disk_names() {
  std::vector<std::string> names;
  std::error_code ec;
  for (fs::directory_iterator it(system_root_path() / "sys/class/block", ec), end; !ec && it != end;
       it.increment(ec)) {
    std::error_code e;
    if (fs::exists(it->path() / "partition", e)) continue;
    names.push_back(it->path().filename().string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

std::vector<DiskPartition> disk_partitions(const std::string& disk) {
  std::vector<DiskPartition> parts;
  if (disk.empty() || disk.find('/') != std::string::npos || disk == "." || disk == "..") return parts;
  const fs::path dir = system_root_path() / "sys/class/block" / disk;
  std::error_code ec;
  if (!fs::is_directory(dir, ec)) return parts;
  const auto mounts = read_mounts();
  const auto labels = read_labels();
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code e;
    if (!fs::is_directory(it->path(), e) || !fs::exists(it->path() / "partition", e)) continue;
    DiskPartition p;
    p.name = it->path().filename().string();
    p.size = read_sectors(it->path() / "size") * 512;
    const auto m = mounts.find("/dev/" + p.name);
    if (m != mounts.end()) {
      p.mount_point = m->second.mount_point;
      p.fs_type = m->second.fs_type;
    }
    const auto l = labels.find(p.name);
    if (l != labels.end()) p.label = l->second;
    parts.push_back(std::move(p));
  }
  std::sort(parts.begin(), parts.end(), [](const DiskPartition& a, const DiskPartition& b) { return a.name < b.name; });
  return parts;
}

}  // namespace kel::platform::disks
