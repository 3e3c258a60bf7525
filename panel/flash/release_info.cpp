/*
 * Decides whether an opened image is a stagebox release and extracts its name, file list and
 * signature flag. The checks run from cheap to costly: label, two required files, then the list,
 * whose lines must each name a file of the image. Only the name is optional; any other failure
 * stops the reading with an error.
 */
#include "panel/flash/release_info.h"

#include <algorithm>
#include <cstdint>
#include <vector>

namespace kel::driver::flash {

std::string release_name_from_version_json(const std::string& text) {
  const size_t key = text.find("\"release\"");
  if (key == std::string::npos) return {};
  // The quoted key is nine characters long, so the search for the colon starts just behind its
  // closing quote.
  const size_t colon = text.find(':', key + 9);
  if (colon == std::string::npos) return {};
  const size_t open = text.find('"', colon + 1);
  if (open == std::string::npos) return {};
  const size_t close = text.find('"', open + 1);
  if (close == std::string::npos) return {};
  return text.substr(open + 1, close - open - 1);
}

bool parse_release_list(const std::string& text, const std::function<bool(const std::string&)>& image_has,
                        std::map<std::string, std::string>& files, std::string* error) {
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    // A last line without a line feed ends at the end of the text; start then moves past the size
    // and the loop stops.
    if (end == std::string::npos) end = text.size();
    const size_t len = end - start;
    // 64 digest characters, two spaces and at least one path character make 67. Shorter or
    // differently spaced lines are skipped, not refused; a list with no other lines fails at the
    // end as empty.
    if (len >= 67 && text[start + 64] == ' ' && text[start + 65] == ' ') {
      std::string path = text.substr(start + 66, len - 66);
      if (!image_has(path)) {
        if (error) *error = "файла из списка релиза нет в образе: " + path;
        return false;
      }
      // A path listed twice keeps the digest of its later line.
      files[std::move(path)] = text.substr(start, 64);
    }
    start = end + 1;
  }
  if (files.empty()) {
    if (error) *error = "список файлов релиза пуст";
    return false;
  }
  return true;
}

bool read_release(FatImage& image, ReleaseInfo& info, std::string* error) {
  info = ReleaseInfo{};
  if (image.label != "STAGEBOX") {
    if (error) *error = "у раздела образа метка «" + image.label + "», ждали STAGEBOX";
    return false;
  }
  if (!image.find("stagebox.apkovl.tar.gz") || !image.find("boot/vmlinuz-lts")) {
    if (error) *error = "в образе нет системы коробки (оверлея или ядра)";
    return false;
  }
  // version.json only names the release: one that is missing, unreadable or implausibly large
  // leaves the release unlabelled.
  if (const ImageEntry* version = image.find("version.json"); version && version->size <= kMaxVersionJsonBytes) {
    std::vector<uint8_t> bytes;
    // A failed read of the name must not fill the caller's error, since the release can still be
    // accepted.
    std::string ignored;
    if (image.read_all(*version, bytes, &ignored))
      info.release = release_name_from_version_json(std::string(bytes.begin(), bytes.end()));
  }
  const ImageEntry* list = image.find(".kel-release/MANIFEST.sha256");
  if (!list) {
    if (error) *error = "в образе нет списка файлов релиза (.kel-release) — образ собран без подписи";
    return false;
  }
  // The size is checked before the read because the whole list is held in memory, once as bytes
  // and once as text.
  if (list->size > kMaxReleaseListBytes) {
    if (error) *error = "список файлов релиза слишком велик — образ повреждён";
    return false;
  }
  std::vector<uint8_t> bytes;
  if (!image.read_all(*list, bytes, error)) return false;
  const std::string text(bytes.begin(), bytes.end());
  // The entries are sorted by path, so a long list is checked without a linear search per line.
  auto image_has = [&image](const std::string& path) {
    // lower_bound gives the first entry not less than the path, which may be a different file, so
    // equality is tested afterwards. The search is right only while the entries stay in the byte
    // order of std::string.
    const auto it = std::lower_bound(image.entries.begin(), image.entries.end(), path,
                                     [](const ImageEntry& e, const std::string& p) { return e.path < p; });
    return it != image.entries.end() && it->path == path;
  };
  if (!parse_release_list(text, image_has, info.files, error))
    return false;
  info.is_signed = image.find(".kel-release/MANIFEST.sha256.sig") != nullptr;
  return true;
}

}  // namespace kel::driver::flash
