/*
 * Keeps the node's uid in a small text file beside the driver's configuration, as 32 lowercase hex
 * digits and a newline. Loading parses that text strictly and creates a new uid only when nothing
 * exists at the path. Every failure to load or create ends in an all-zero uid, which
 * resolve_node_identity takes as unset.
 */
#include "driver/bridge/node_uid_file.h"

#include <sys/stat.h>

#include "common/config/driver_config.h"
#include "common/fs/safe_file.h"

namespace kel::driver {
namespace {

constexpr char kFileName[] = "node_uid";
constexpr char kHexDigits[] = "0123456789abcdef";

// Uppercase digits give -1, so a file holding them counts as malformed.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

// Empty for a bare file name; "/node_uid" gives "/", not an empty string.
std::string parent_of(const std::string& path) {
  const size_t slash = path.rfind('/');
  if (slash == std::string::npos) return {};
  return slash == 0 ? std::string("/") : path.substr(0, slash);
}

}  // namespace

std::string node_uid_path() {
  const std::string dir = parent_of(driver_config_path());
  if (dir.empty()) return kFileName;
  return dir == "/" ? std::string("/") + kFileName : dir + "/" + kFileName;
}

// Trailing line ends are dropped, but other extra characters, spaces included, break the length or
// digit check.
std::optional<NodeUid> parse_node_uid_text(std::string_view text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.remove_suffix(1);
  if (text.size() != 32) return std::nullopt;
  NodeUid uid{};
  for (size_t k = 0; k < uid.size(); ++k) {
    const int hi = hex_value(text[2 * k]);
    const int lo = hex_value(text[2 * k + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    // The high digit comes first: "a7" gives 10 * 16 + 7 = 167.
    uid[k] = uint8_t(hi * 16 + lo);
  }
  return uid;
}

NodeUidReading read_node_uid_file(const std::string& path) {
  NodeUidReading out;
  std::string text;
  switch (fs::read_regular_file(path, kNodeUidFileMaxBytes, text)) {
    case fs::ReadStatus::kOk:
      break;
    case fs::ReadStatus::kNotOpened:
      out.status = NodeUidReadStatus::kNotOpened;
      return out;
    case fs::ReadStatus::kTooLarge:
      out.status = NodeUidReadStatus::kTooLarge;
      return out;
    case fs::ReadStatus::kReadError:
      out.status = NodeUidReadStatus::kReadError;
      return out;
  }
  const std::optional<NodeUid> uid = parse_node_uid_text(text);
  if (!uid) {
    out.status = NodeUidReadStatus::kMalformed;
    return out;
  }
  out.status = NodeUidReadStatus::kOk;
  out.uid = *uid;
  return out;
}

std::string node_uid_to_hex(const NodeUid& uid) {
  std::string hex(32, '0');
  for (size_t k = 0; k < uid.size(); ++k) {
    hex[2 * k] = kHexDigits[uid[k] >> 4];
    hex[2 * k + 1] = kHexDigits[uid[k] & 0x0F];
  }
  return hex;
}

bool write_node_uid_file(const std::string& path, const NodeUid& uid, std::string* error) {
  if (path.empty()) {
    if (error) *error = "no path for the node uid file";
    return false;
  }
  const std::string dir = parent_of(path);
  // A bare file name has no parent to create and is written relative to the working directory.
  if (!dir.empty() && !fs::make_directories(dir, 0755, error)) return false;
  fs::AtomicWriteOptions options;
  options.mode = 0666;  // the process's default permissions (less the umask and world-write)
  return fs::write_file_atomically(path, node_uid_to_hex(uid) + "\n", error, options);
}

NodeUid load_or_create_node_uid(const std::string& path, RandomSource random) {
  const NodeUidReading reading = read_node_uid_file(path);
  if (reading.ok()) return reading.uid;

  struct stat st {};
  // An existing but unreadable or malformed file is never overwritten. Since lstat doesn't follow
  // links, a dangling symlink also counts as present.
  if (!path.empty() && ::lstat(path.c_str(), &st) == 0) return NodeUid{};  // there but unusable

  NodeUid uid{};
  if (random == nullptr || !random(uid.data(), uid.size())) return NodeUid{};
  // Sets version 4 and the variant bits, the same shape name_based_node_uid gives.
  uid[6] = uint8_t((uid[6] & 0x0F) | 0x40);
  uid[8] = uint8_t((uid[8] & 0x3F) | 0x80);
  // A uid that couldn't be stored is dropped, as the next run would draw a different one.
  if (!write_node_uid_file(path, uid)) return NodeUid{};
  return uid;
}

}  // namespace kel::driver
