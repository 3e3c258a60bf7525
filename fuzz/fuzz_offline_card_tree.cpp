// links: kel_cli_bundle
// Builds a small card tree from the input and lets the tool's offline-card walk collect it. The
// first line is the card folder's name (its raw bytes also go to the bundle's folder naming); each
// further line is a path on the card: "a/b" a file holding the rest of the line after a tab, "a/b/"
// a folder, "@a/b" a link to a secret file beside the card. Every collected pair is named below
// offline_flash/<safe folder>/ without "." or ".." components, and reads a regular file of the
// card of at most 2 MiB, reached without a link, or the verification record.
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "cli/bundle/offline_card_sources.h"
#include "fuzz/fuzz_scratch_dir.h"

namespace {

constexpr size_t kMaxLines = 64;
constexpr size_t kMaxDepth = 4;

std::vector<std::string> split(std::string_view text, char separator) {
  std::vector<std::string> parts;
  size_t start = 0;
  for (;;) {
    const size_t end = text.find(separator, start);
    parts.emplace_back(text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
    if (end == std::string_view::npos) return parts;
    start = end + 1;
  }
}

bool usable_component(const std::string& name) {
  return !name.empty() && name != "." && name != ".." && name.size() <= 255 && name.find('\0') == std::string::npos;
}

bool is_safe_folder_char(char c) {
  return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_' || c == '-';
}

void check_folder_name(const std::string& folder) {
  if (folder.empty()) std::abort();
  for (const char c : folder)
    if (!is_safe_folder_char(c)) std::abort();
}

// The card-side file at path: a regular file of at most 2 MiB with no link on the way from root.
void check_card_file(const std::string& root, const std::string& path) {
  if (path.compare(0, root.size() + 1, root + "/") != 0) std::abort();
  std::string at = root;
  for (const std::string& component : split(std::string_view(path).substr(root.size() + 1), '/')) {
    if (!usable_component(component)) std::abort();
    at += "/" + component;
    struct stat st {};
    if (::lstat(at.c_str(), &st) != 0 || S_ISLNK(st.st_mode)) std::abort();
  }
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size > kel::cli::kOfflineFileMaxBytes)
    std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string& scratch = kel::fuzz::ScratchDir::fresh();
  const std::vector<std::string> lines = split(std::string_view(reinterpret_cast<const char*>(data), size), '\n');

  // The folder naming on the raw name as a mount point's last component.
  check_folder_name(kel::cli::offline_flash_folder_name("/media/user/" + lines[0], 3));

  std::string card_name;
  for (const char c : lines[0].substr(0, 200)) card_name += c == '/' || c == '\0' ? '_' : c;
  if (!usable_component(card_name)) card_name = "card";
  const std::string volumes = scratch + "/volumes";
  const std::string card = volumes + "/" + card_name;
  const std::string records = scratch + "/records";
  const std::string secret = scratch + "/secret.txt";
  std::error_code ec;
  std::filesystem::create_directories(card, ec);
  std::filesystem::create_directories(records, ec);
  if (ec || !kel::fuzz::ScratchDir::write(secret, "secret", 6)) return 0;

  for (size_t i = 1; i < lines.size() && i <= kMaxLines; ++i) {
    std::string line = lines[i];
    const bool link = !line.empty() && line[0] == '@';
    if (link) line.erase(0, 1);
    const size_t tab = line.find('\t');
    const std::string content = tab == std::string::npos ? std::string() : line.substr(tab + 1);
    std::string rel = line.substr(0, tab);
    const bool folder = !rel.empty() && rel.back() == '/';
    if (folder) rel.pop_back();
    const std::vector<std::string> components = split(rel, '/');
    if (components.size() > kMaxDepth) continue;
    bool usable = true;
    for (const std::string& component : components) usable = usable && usable_component(component);
    if (!usable) continue;
    const std::string path = card + "/" + rel;
    std::filesystem::create_directories(std::filesystem::path(path).parent_path(), ec);
    if (link)
      (void)::symlink(secret.c_str(), path.c_str());
    else if (folder)
      std::filesystem::create_directories(path, ec);
    else
      kel::fuzz::ScratchDir::write(path, content.data(), content.size());
  }

  // The card named directly, then its folder of cards.
  for (const std::string& named : {card, volumes}) {
    ::setenv("KEL_OFFLINE_FLASH_ROOT", named.c_str(), 1);
    const auto collected = kel::cli::collect_offline_flash(records);
    for (const auto& [name, path] : collected) {
      static constexpr std::string_view kTop = "offline_flash/";
      if (name.compare(0, kTop.size(), kTop) != 0) std::abort();
      const std::vector<std::string> parts = split(std::string_view(name).substr(kTop.size()), '/');
      if (parts.size() < 2) std::abort();
      check_folder_name(parts[0]);
      for (const std::string& part : parts)
        if (!usable_component(part)) std::abort();
      if (path.compare(0, records.size() + 1, records + "/") == 0) {
        if (parts.size() != 2 || parts[1] != "manifest_verification.json") std::abort();
        continue;
      }
      if (kel::cli::is_sensitive_name(name.substr(kTop.size() + parts[0].size() + 1))) std::abort();
      check_card_file(card, path);
    }
  }
  ::unsetenv("KEL_OFFLINE_FLASH_ROOT");
  return 0;
}
