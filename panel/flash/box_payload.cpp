/*
 * Builds a ustar archive of release files and passes it piece by piece to a sink, so the whole
 * archive is never held in memory. The first pass checks each path, finds its image entry and
 * collects the digest list. Only then does output start: digest list, folders, file contents, end
 * blocks. Each header and body is filled up to whole 512-byte blocks, and the first refusal by the
 * sink ends the build.
 */
#include "panel/flash/box_payload.h"

#include <cstring>
#include <map>
#include <set>

#include "crypto/sha256.h"
#include "panel/flash/install_order.h"

namespace kel::driver::flash {
namespace {

constexpr size_t kBlock = 512;
constexpr const char* kLinkBroken = "соединение с коробкой оборвалось";
constexpr const char* kHashListName = ".kel-payload.sha256";
const uint8_t kZeros[kBlock] = {};

// Writes value as digits octal digits with leading zeros; false when it does not fit.
bool put_octal(uint8_t* field, size_t digits, uint64_t value) {
  // Digits are filled from the right, three bits each: 420 with 3 digits gives 4, 4, 6 from the
  // right, so "644". Anything left in value afterwards did not fit.
  for (size_t i = digits; i-- > 0;) {
    field[i] = uint8_t('0' + (value & 7));
    value >>= 3;
  }
  return value == 0;
}

bool put_padding(const PayloadSink& sink, uint64_t size) {
  // A body of 1000 bytes leaves a rest of 488 and gets 24 zero bytes; a multiple of 512, or an
  // empty body, gets none.
  const size_t rest = size_t(size % kBlock);
  return rest == 0 || sink(kZeros, kBlock - rest);
}

}  // namespace

bool write_ustar_header(const PayloadSink& sink, const std::string& name, uint64_t size, bool directory) {
  uint8_t h[kBlock] = {};
  std::string prefix, tail = name;
  if (name.size() > 100) {
    // The prefix field holds 155 bytes and the name field 100. The rightmost slash that fits gives
    // the shortest tail, so if that tail is too long no other split would work. A 160-byte name
    // with its slash at 70 gives a prefix of 70 and a tail of 89.
    size_t slash = name.rfind('/', std::min<size_t>(155, name.size() - 1));
    if (slash == std::string::npos || name.size() - slash - 1 > 100) return false;
    prefix = name.substr(0, slash);
    tail = name.substr(slash + 1);
  }
  std::memcpy(h, tail.data(), tail.size());
  std::memcpy(h + 100, directory ? "0000755" : "0000644", 7);
  std::memcpy(h + 108, "0000000", 7);
  std::memcpy(h + 116, "0000000", 7);
  if (!put_octal(h + 124, 11, directory ? 0 : size)) return false;
  std::memcpy(h + 136, "00000000000", 11);
  h[156] = directory ? '5' : '0';
  std::memcpy(h + 257, "ustar", 6);
  std::memcpy(h + 263, "00", 2);
  std::memcpy(h + 265, "root", 4);
  std::memcpy(h + 297, "root", 4);
  std::memcpy(h + 345, prefix.data(), prefix.size());
  // The checksum is summed with its own field counted as eight spaces, so this must come after all
  // other fields are set. The sum is at most 512 * 255 = 130560, which fits six octal digits.
  std::memset(h + 148, ' ', 8);
  uint32_t sum = 0;
  for (const uint8_t b : h) sum += b;
  put_octal(h + 148, 6, sum);
  h[154] = 0;
  h[155] = ' ';
  return sink(h, kBlock);
}

bool write_box_payload(FatImage& image, const ReleaseInfo& release, const std::vector<std::string>& paths,
                       const PayloadSink& sink, std::string* error) {
  std::string hash_list;
  std::vector<const ImageEntry*> entries;
  for (const std::string& path : paths) {
    if (is_forbidden_path(path)) {
      if (error) *error = "недопустимый путь в наборе: " + path;
      return false;
    }
    const ImageEntry* entry = image.find(path);
    if (!entry) {
      if (error) *error = "в образе нет " + path;
      return false;
    }
    entries.push_back(entry);
    std::string digest;
    // A digest listed in the release is used as it stands; only an unlisted file is read whole
    // from the image and hashed here.
    if (const auto listed = release.files.find(path); listed != release.files.end()) {
      digest = listed->second;
    } else {
      std::vector<uint8_t> content;
      if (!image.read_all(*entry, content, error)) return false;
      digest = sha256_hex(content);
    }
    hash_list += digest + "  " + path + "\n";
  }
  const auto* list_bytes = reinterpret_cast<const uint8_t*>(hash_list.data());
  if (!write_ustar_header(sink, kHashListName, hash_list.size(), false) ||
      (!hash_list.empty() && !sink(list_bytes, hash_list.size())) || !put_padding(sink, hash_list.size())) {
    if (error) *error = kLinkBroken;
    return false;
  }
  // The set drops repeats and sorts a parent before its children, so extraction meets "a" before
  // "a/b". The path "a/b/c.txt" adds both.
  std::set<std::string> folders;
  for (const std::string& path : paths)
    for (size_t slash = path.find('/'); slash != std::string::npos; slash = path.find('/', slash + 1))
      folders.insert(path.substr(0, slash));
  for (const std::string& folder : folders)
    if (!write_ustar_header(sink, folder, 0, true)) {
      if (error) *error = kLinkBroken;
      return false;
    }
  for (size_t i = 0; i < paths.size(); ++i) {
    const ImageEntry& entry = *entries[i];
    std::string read_error;
    if (!write_ustar_header(sink, paths[i], entry.size, false) || !image.read(entry, sink, &read_error) ||
        !put_padding(sink, entry.size)) {
      if (error) *error = read_error.empty() ? kLinkBroken : read_error;
      return false;
    }
  }
  if (!sink(kZeros, kBlock) || !sink(kZeros, kBlock)) {
    if (error) *error = kLinkBroken;
    return false;
  }
  return true;
}

}  // namespace kel::driver::flash
