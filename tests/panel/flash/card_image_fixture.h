#pragma once
// Boot-card images for the flashing tests, made without root: a FAT32 volume by mkfs.fat with the
// files of a path -> content table copied in by mtools, an MBR entry in front of it (type 0x0C at
// LBA 2048), gzip-compressed on request; and raw pokes into such an image.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include "tests/support/temp_dir.h"
#include "tests/support/tool_run.h"

namespace kel::test {

inline bool card_fixture_run(const std::vector<std::string>& args) { return run_tool(args) == 0; }

// Reads n bytes at offset of a file; empty on failure.
inline std::string card_fixture_read_at(const std::string& path, uint64_t offset, size_t n) {
  std::string out(n, '\0');
  FILE* f = std::fopen(path.c_str(), "rb");
  if (!f) return {};
  const bool ok = std::fseek(f, long(offset), SEEK_SET) == 0 && std::fread(out.data(), 1, n, f) == n;
  std::fclose(f);
  return ok ? out : std::string();
}

// Overwrites bytes at offset of a file; false on failure.
inline bool card_fixture_poke(const std::string& path, uint64_t offset, const std::string& bytes) {
  FILE* f = std::fopen(path.c_str(), "r+b");
  if (!f) return false;
  const bool ok = std::fseek(f, long(offset), SEEK_SET) == 0 &&
                  std::fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size();
  std::fclose(f);
  return ok;
}

inline std::string card_fixture_le32(uint32_t v) {
  return std::string{char(v), char(v >> 8), char(v >> 16), char(v >> 24)};
}

// Builds a FAT32 image at image_path from files (path -> content; a path ending in "/" is an empty
// folder). With an MBR the volume starts at 1 MiB; without one the image is the bare volume.
inline bool build_card_image(const TempDir& dir, const std::string& image_path,
                             const std::map<std::string, std::string>& files, bool with_mbr = true,
                             const std::string& label = "STAGEBOX") {
  setenv("MTOOLS_SKIP_CHECK", "1", 1);
  std::remove(image_path.c_str());
  FILE* f = std::fopen(image_path.c_str(), "wb");
  if (!f) return false;
  std::fclose(f);
  if (!card_fixture_run({"truncate", "-s", "40M", image_path})) return false;
  std::vector<std::string> mkfs = {"mkfs.fat", "-F", "32", "-s", "1", "-n", label};
  if (with_mbr) mkfs.insert(mkfs.end(), {"--offset", "2048"});
  mkfs.push_back(image_path);
  if (!card_fixture_run(mkfs)) return false;
  const std::string target = with_mbr ? image_path + "@@1M" : image_path;
  const std::string source = dir.file("card-fixture-source");
  // Every folder once, parents first, in one run of mmd.
  std::vector<std::string> mmd = {"mmd", "-i", target};
  for (const auto& [path, content] : files)
    for (size_t slash = path.find('/'); slash != std::string::npos; slash = path.find('/', slash + 1)) {
      const std::string folder = "::" + path.substr(0, slash);
      if (std::find(mmd.begin(), mmd.end(), folder) == mmd.end()) mmd.push_back(folder);
    }
  if (mmd.size() > 3 && !card_fixture_run(mmd)) return false;
  for (const auto& [path, content] : files) {
    if (path.back() == '/') continue;
    if (!write_file(source, content)) return false;
    if (!card_fixture_run({"mcopy", "-o", "-i", target, source, "::" + path})) return false;
  }
  if (with_mbr) {
    std::string entry(16, '\0');
    entry[4] = char(0x0C);
    entry.replace(8, 4, card_fixture_le32(2048));
    entry.replace(12, 4, card_fixture_le32(40 * 2048 - 2048));
    if (!card_fixture_poke(image_path, 446, entry) || !card_fixture_poke(image_path, 510, "\x55\xAA")) return false;
  }
  return true;
}

// Gzip-compresses a file with the gzip tool (no name in the header); false on failure.
inline bool gzip_card_image(const std::string& in, const std::string& out) {
  return run_tool({"gzip", "-c", "-n", "-1"}, in, out) == 0;
}

// The offset of the first 32-byte directory entry whose 8.3 name is name11 (11 bytes, blank padded),
// searched from offset `from` of the image; npos when there is none.
inline size_t find_short_entry(const std::string& image_bytes, const std::string& name11, size_t from = 0) {
  for (size_t at = image_bytes.find(name11, from); at != std::string::npos; at = image_bytes.find(name11, at + 1))
    if (at % 32 == 0) return at;
  return std::string::npos;
}

}  // namespace kel::test
