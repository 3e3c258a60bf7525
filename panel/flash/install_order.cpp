/*
 * Decides what an update writes and in what order, from paths and digests alone. changed_paths
 * selects the release files to write, install_order sorts paths by the rank install_rank gives
 * them, and is_forbidden_path refuses names that could leave the card's root or that fall under
 * reserved prefixes.
 */
#include "panel/flash/install_order.h"

#include <algorithm>
#include <utility>

namespace kel::driver::flash {

namespace {


bool order_starts_with(const std::string& s, const std::string& prefix) {
  return s.size() >= prefix.size() && s.compare(0, prefix.size(), prefix) == 0;
}

bool order_ends_with(const std::string& s, const std::string& suffix) {
  return s.size() >= suffix.size() && s.compare(s.size() - suffix.size(), suffix.size(), suffix) == 0;
}

std::string order_ascii_lower(std::string s) {
  for (char& c : s)
    if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
  return s;
}

}  // namespace

std::vector<std::string> changed_paths(const ReleaseInfo& release, const std::map<std::string, std::string>& target,
                                       bool list_in_place) {
  std::vector<std::string> out;
  for (const auto& [path, digest] : release.files) {
    const auto it = target.find(path);
    if (it == target.end() || it->second != digest) out.push_back(path);
  }
  // No difference with the list in place yields an empty result, meaning nothing to write;
  // otherwise the list goes along, even when it is the one thing absent.
  if (!list_in_place || !out.empty()) {
    out.push_back(kReleaseList);
    if (release.is_signed) out.push_back(kReleaseSignature);
  }
  return out;
}

// The first match wins and lower ranks land earlier: apks/x/APKINDEX.tar.gz (2) follows its
// packages (1), and grub.cfg (4) follows the kernel files (3).
int install_rank(const std::string& path) {
  if (path == "version.json") return 7;
  if (path == "stagebox.apkovl.tar.gz") return 6;
  if (order_starts_with(path, ".kel-release/")) return 5;
  if (path == "grub.cfg" || order_ends_with(path, "/grub.cfg")) return 4;
  if (path == "boot/vmlinuz-lts" || path == "boot/initramfs-lts" || path == "boot/modloop-lts") return 3;
  if (order_starts_with(path, "apks/") && order_ends_with(path, "/APKINDEX.tar.gz")) return 2;
  return 1;
}

std::vector<std::string> install_order(std::vector<std::string> paths) {
  std::stable_sort(paths.begin(), paths.end(), [](const std::string& a, const std::string& b) {
    const int ra = install_rank(a), rb = install_rank(b);
    return ra != rb ? ra < rb : a < b;
  });
  return paths;
}

bool is_forbidden_path(const std::string& path) {
  if (path.empty() || path[0] == '/' || path.find("..") != std::string::npos) return true;
  for (const char c : path) {
    const auto b = static_cast<unsigned char>(c);
    // Without the unsigned cast, UTF-8 bytes from 0x80 up could be negative and count as control
    // characters.
    if (c == '\\' || b < 0x20 || b == 0x7F) return true;
  }
  // Empty and "." segments name the same file as a shorter path would.
  size_t start = 0;
  for (;;) {
    const size_t end = path.find('/', start);
    const std::string segment = path.substr(start, end == std::string::npos ? std::string::npos : end - start);
    if (segment.empty() || segment == ".") return true;
    if (end == std::string::npos) break;
    start = end + 1;
  }
  // A FAT card folds case: Stagebox/x is the same folder as stagebox/x.
  const std::string folded = order_ascii_lower(path);
  // The slash in the prefix matters: STAGEBOX/x is refused, stagebox.apkovl.tar.gz is not. The
  // .kel-flash prefix has no slash, so any path beginning with it is refused.
  return folded == "stagebox" || order_starts_with(folded, "stagebox/") || order_starts_with(folded, ".kel-flash");
}

}  // namespace kel::driver::flash
