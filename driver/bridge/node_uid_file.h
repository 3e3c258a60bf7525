#pragma once
// The node uid file: the node's 16-byte identity as 32 lowercase hex digits and a newline, kept
// beside the driver configuration file so that it survives restarts.
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/random_bytes.h"

namespace kel::driver {

using NodeUid = std::array<uint8_t, 16>;

// The largest node uid file that is read (32 digits and line ends); a larger one is refused.
inline constexpr size_t kNodeUidFileMaxBytes = 4096;

enum class NodeUidReadStatus : uint8_t {
  kOk,
  kNotOpened,  // missing, unreadable, a symbolic link or not a regular file
  kTooLarge,   // above kNodeUidFileMaxBytes
  kReadError,
  kMalformed,  // not 32 lowercase hex digits followed only by line ends
};

struct NodeUidReading {
  NodeUidReadStatus status = NodeUidReadStatus::kNotOpened;
  NodeUid uid{};  // all zero unless status is kOk
  bool ok() const { return status == NodeUidReadStatus::kOk; }
};

// Fills size bytes with random bytes; false when none could be had.
using RandomSource = bool (*)(void* out, size_t size);

// The node uid file: "node_uid" in the folder of the driver configuration file.
std::string node_uid_path();

// The uid in a file's text: 32 lowercase hex digits, then only carriage returns and newlines;
// nullopt for anything else (uppercase digits included).
std::optional<NodeUid> parse_node_uid_text(std::string_view text);

// Reads the file at path (never through a symbolic link, regular files of at most
// kNodeUidFileMaxBytes); the status says why it could not be used.
NodeUidReading read_node_uid_file(const std::string& path);

// The 32 lowercase hex digits of uid, first byte first, high nibble first.
std::string node_uid_to_hex(const NodeUid& uid);

// Writes the digits and a newline to path through a temporary file, creating missing folders;
// false with an error text when the path is empty or the file could not be written whole.
bool write_node_uid_file(const std::string& path, const NodeUid& uid, std::string* error = nullptr);

// The uid read from path; when nothing at all exists there, a new random version-4 uid written to
// it. All zero when the file exists but cannot be used (it is left untouched), when no random
// bytes could be had, or when the new file could not be written.
NodeUid load_or_create_node_uid(const std::string& path, RandomSource random = platform::random_bytes);

}  // namespace kel::driver
