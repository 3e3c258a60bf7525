#pragma once
// Writes ustar archives for package tests, including headers that break the format on purpose.
#include <string>
#include <vector>

namespace kel::test {

struct UstarMember {
  enum class Checksum { kRight, kSignedSum, kWrong };
  std::string path;         // split into prefix and name when longer than 100 bytes
  std::string content;
  char typeflag = '0';
  std::string size_field;   // when set: the raw bytes of the 12-byte size field, zero-filled
  std::string magic = std::string("ustar\0" "00", 8);
  Checksum checksum = Checksum::kRight;
  bool has_padding = false;  // when set, padding replaces the zero bytes after the content
  std::string padding;
};

// One 512-byte header block for the member.
std::string ustar_header(const UstarMember& member);
// The header, the content and its padding.
std::string ustar_entry(const UstarMember& member);
// All members followed by end_blocks zero blocks.
std::string ustar_archive(const std::vector<UstarMember>& members, int end_blocks = 2);
// A regular-file member.
UstarMember ustar_file(const std::string& path, const std::string& content);

}  // namespace kel::test
