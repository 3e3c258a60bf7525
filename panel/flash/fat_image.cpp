/*
 * open() finds the FAT32 boot sector, either at the start of the image or through the first
 * partition entry, and derives the geometry that all offsets and limits come from. It then has
 * walk() fill entries from the root directory down. After a successful open(), find() searches
 * that listing and read() streams one entry: a first pass through chain_is_sound() follows the
 * needed links, a second one hands the bytes to the sink. Both passes look up links through the
 * same cached window of the table.
 */
#include "panel/flash/fat_image.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <new>
#include <utility>

#include "panel/flash/image_file_io.h"

namespace kel::driver::flash {

namespace {

const char kNoBootRecord[] = "в образе нет загрузочной записи — это не образ флешки коробки";
const char kTarArchive[] =
    "это архив файлов (.tar.gz), а не образ диска — выберите файл kelvane-stagebox-<версия>.img.gz";
const char kDirectoryOutside[] = "каталог образа за его пределами";
const char kDirectoryLoop[] = "каталоги образа зациклены — образ повреждён";

uint16_t fat_le16(const uint8_t* p) { return uint16_t(p[0] | p[1] << 8); }
// Each byte is widened to 32 bits before its shift, because a top byte of 0x80 or more would
// overflow a signed int.
uint32_t fat_le32(const uint8_t* p) {
  return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

// Encodes one UTF-16 unit, for example 0x0416 as the two bytes D0 96.
void fat_append_utf8(std::string& out, uint16_t unit) {
  if (unit < 0x80) {
    out += char(unit);
  } else if (unit < 0x800) {
    out += char(0xC0 | (unit >> 6));
    out += char(0x80 | (unit & 0x3F));
  } else {
    out += char(0xE0 | (unit >> 12));
    out += char(0x80 | ((unit >> 6) & 0x3F));
    out += char(0x80 | (unit & 0x3F));
  }
}

// The name is stored as 8 and 3 bytes padded with spaces. Bits 0x08 and 0x10 of byte 12 say that
// the base or the extension is shown in lower case, so "README  TXT" with 0x18 there becomes
// "readme.txt".
std::string fat_short_name(const uint8_t* e) {
  std::string base(reinterpret_cast<const char*>(e), 8);
  std::string ext(reinterpret_cast<const char*>(e + 8), 3);
  while (!base.empty() && base.back() == ' ') base.pop_back();
  while (!ext.empty() && ext.back() == ' ') ext.pop_back();
  auto lower = [](std::string& s) {
    for (char& c : s)
      if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
  };
  if (e[12] & 0x08) lower(base);
  if (e[12] & 0x10) lower(ext);
  // 0xE5 as first byte marks a deleted entry, so a name that really begins with it is stored with
  // 0x05 and turned back here.
  if (!base.empty() && uint8_t(base[0]) == 0x05) base[0] = char(0xE5);
  return ext.empty() ? base : base + "." + ext;
}

// A name that would change what a path means: a separator or a control byte.
bool fat_name_is_unsafe(const std::string& name) {
  for (const char c : name) {
    const auto b = uint8_t(c);
    if (c == '/' || c == '\\' || b < 0x20 || b == 0x7F) return true;
  }
  return false;
}

}  // namespace

FatImage::~FatImage() {
  if (fd >= 0) ::close(fd);
}

bool FatImage::read_at(uint64_t offset, uint8_t* buf, size_t len) const {
  return read_exact_at(fd, offset, buf, len);
}

// Data clusters are numbered from 2, so cluster 2 lies at data_offset and, with 4096-byte
// clusters, cluster 5 lies 12288 bytes after it. Callers must rule out 0 and 1 first, since the
// subtraction would wrap.
uint64_t FatImage::cluster_offset(uint32_t cluster) const {
  return uint64_t(uint32_t(cluster - 2)) * cluster_bytes + data_offset;
}

// A failed read is reported as 0x0FFFFFFF, an end-of-chain value above any max_cluster, so callers
// stop instead of following garbage. The top four bits of an entry are not part of the cluster
// number and are masked off.
uint32_t FatImage::next_cluster(uint32_t cluster) const {
  uint8_t entry[4];
  const uint64_t at = part_offset + uint64_t(reserved_sectors) * bytes_per_sector + 4ull * cluster;
  if (!read_at(at, entry, sizeof entry)) return 0x0FFFFFFF;
  return fat_le32(entry) & 0x0FFFFFFF;
}

bool FatImage::open(const std::string& path, std::string* error) {
  // Drops what an earlier open() left behind. Pointers returned by find() point into entries and
  // do not outlive this call.
  if (fd >= 0) ::close(fd);
  entries.clear();
  walked_clusters_.clear();
  listed_names_ = 0;
  fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    if (error) *error = "не открыть распакованный образ";
    return false;
  }
  uint8_t sector[512];
  if (!read_at(0, sector, sizeof sector)) {
    if (error) *error = kNoBootRecord;
    return false;
  }
  // Tested before the boot signature so that a tar archive gets the message naming the right file
  // instead of the general one.
  if (std::memcmp(sector + 257, "ustar", 5) == 0) {
    if (error) *error = kTarArchive;
    return false;
  }
  if (sector[510] != 0x55 || sector[511] != 0xAA) {
    if (error) *error = kNoBootRecord;
    return false;
  }
  static const char kFat32Mark[] = "FAT32   ";
  part_offset = 0;
  // Byte 450 is the type of the first partition entry, 0x0B and 0x0C being FAT32. If the sector
  // already carries the FAT32 mark it is itself the boot sector, and part_offset stays 0. The
  // partition start counts 512-byte sectors: 8192 gives byte offset 4194304.
  if ((sector[450] == 0x0B || sector[450] == 0x0C) && std::memcmp(sector + 82, kFat32Mark, 8) != 0) {
    part_offset = uint64_t(fat_le32(sector + 454)) * 512;
    if (!read_at(part_offset, sector, sizeof sector)) {
      if (error) *error = "раздел за пределами образа";
      return false;
    }
  }
  if (std::memcmp(sector + 82, kFat32Mark, 8) != 0) {
    if (error) *error = "в образе нет раздела FAT32";
    return false;
  }
  bytes_per_sector = fat_le16(sector + 11);
  sectors_per_cluster = sector[13];
  reserved_sectors = fat_le16(sector + 14);
  fat_count = sector[16];
  fat_sectors = fat_le32(sector + 36);
  root_cluster = fat_le32(sector + 44);
  // cluster_bytes is later a divisor and a buffer size, so neither factor may be zero. The upper
  // bound keeps a cluster within 4096 * 255 = 1044480 bytes.
  if (bytes_per_sector < 512 || bytes_per_sector > 4096 || sectors_per_cluster == 0 || fat_count == 0 ||
      fat_sectors == 0) {
    if (error) *error = "загрузочный сектор FAT32 повреждён";
    return false;
  }
  label.assign(reinterpret_cast<const char*>(sector + 71), 11);
  while (!label.empty() && label.back() == ' ') label.pop_back();
  cluster_bytes = uint64_t(bytes_per_sector) * sectors_per_cluster;
  // Data begins after the reserved sectors and every copy of the table: with 512-byte sectors, 32
  // reserved and 2 copies of 1000 sectors, that is 2032 * 512 = 1040384 bytes into the partition.
  // The arithmetic is 64-bit because the products can exceed 32 bits.
  data_offset = part_offset + uint64_t(bytes_per_sector) * (reserved_sectors + uint64_t(fat_count) * fat_sectors);
  // A table entry takes four bytes, so 1000 sectors of 512 bytes give 128000. The cap leaves the
  // bad-cluster and end-of-chain marks, 0x0FFFFFF7 and up, above max_cluster, so one comparison
  // ends a chain on them.
  max_cluster = uint32_t(std::min<uint64_t>(uint64_t(bytes_per_sector) * fat_sectors / 4, 0x0FFFFFF6));
  if (!walk(root_cluster, "", 0, error)) return false;
  std::sort(entries.begin(), entries.end(),
            [](const ImageEntry& a, const ImageEntry& b) { return a.path < b.path; });
  return true;
}

// Reads the whole directory first, adding its files to entries and its subdirectories to a local
// list, then recurses. prefix is the directory's path without a trailing slash, empty for the
// root.
bool FatImage::walk(uint32_t first_cluster, const std::string& prefix, uint32_t depth, std::string* error) {
  if (depth > kMaxDepth) {
    if (error) *error = "каталоги образа вложены слишком глубоко";
    return false;
  }
  // A start outside the table counts as an empty directory, not as an error.
  if (first_cluster < 2 || first_cluster > max_cluster) return true;
  // A directory that starts where another one already was would be listed again, and again below
  // itself: a crafted image could make the listing grow exponentially within the depth bound.
  if (walked_clusters_.count(first_cluster)) {
    if (error) *error = kDirectoryLoop;
    return false;
  }
  std::unique_ptr<uint8_t[]> cluster_buf(new (std::nothrow) uint8_t[cluster_bytes]);
  if (!cluster_buf) {
    if (error) *error = "не хватает памяти";
    return false;
  }
  // This list and the long name live outside the cluster loop, because a directory, and even one
  // long name, can continue in the next cluster.
  std::vector<std::pair<std::string, uint32_t>> subdirs;
  std::u16string long_name;  // built from the back: the last piece comes first on disk
  bool ended = false;
  uint32_t cluster = first_cluster;
  for (uint32_t count = 0; !ended && cluster > 1; ++count) {
    // A chain that runs past the table, goes on for ever or comes back to a cluster already read
    // ends the directory quietly.
    if (cluster > max_cluster || count >= kMaxDirectoryClusters) break;
    // The insert also records the cluster for the check at the top of later walk() calls.
    if (!walked_clusters_.insert(cluster).second) break;
    if (!read_at(cluster_offset(cluster), cluster_buf.get(), cluster_bytes)) {
      if (error) *error = kDirectoryOutside;
      return false;
    }
    for (uint64_t off = 0; off + 32 <= cluster_bytes; off += 32) {
      const uint8_t* e = cluster_buf.get() + off;
      // A deleted entry; long-name pieces gathered before it must not attach to the next file.
      if (e[0] == 0xE5) {
        long_name.clear();
        continue;
      }
      // A zero first byte means that no entries follow, so the rest of the chain is not read
      // either.
      if (e[0] == 0x00) {
        ended = true;
        break;
      }
      const uint8_t attr = e[11];
      // A long-name piece holds up to 13 UTF-16 units, scattered around the other fields of the
      // entry; 0x0000 ends the name and 0xFFFF pads it.
      if (attr == 0x0F) {
        static const int kUnitOffsets[13] = {1, 3, 5, 7, 9, 14, 16, 18, 20, 22, 24, 28, 30};
        std::u16string piece;
        for (const int at : kUnitOffsets) {
          const uint16_t unit = fat_le16(e + at);
          if (unit == 0x0000 || unit == 0xFFFF) break;
          piece += char16_t(unit);
        }
        // 0x40 marks the final piece of a name, which is stored first, so anything collected
        // before it is stale. A 20-unit name arrives as units 14 to 20, then 1 to 13, hence the
        // insertion at the front.
        if (e[0] & 0x40) long_name.clear();
        long_name.insert(0, piece);
        continue;
      }
      // A volume label, not a file. This test must follow the one for 0x0F, which contains the
      // same bit.
      if (attr & 0x08) {
        long_name.clear();
        continue;
      }
      std::string name;
      if (!long_name.empty()) {
        for (const char16_t unit : long_name) fat_append_utf8(name, uint16_t(unit));
      } else {
        name = fat_short_name(e);
      }
      long_name.clear();
      // Descending into "." would reach this directory again and fail the listing as a loop.
      if (name == "." || name == "..") continue;
      if (fat_name_is_unsafe(name)) {
        if (error) *error = "недопустимое имя в образе: «" + name + "»";
        return false;
      }
      // The counter is reset only in open(), so the limit covers the whole tree and not one
      // directory.
      if (++listed_names_ > kMaxEntries) {
        if (error) *error = "в образе слишком много файлов";
        return false;
      }
      // The start cluster is split into a high half at byte 20 and a low half at byte 26: 1 and 2
      // give 65538.
      const uint32_t first = uint32_t(fat_le16(e + 20)) << 16 | fat_le16(e + 26);
      std::string path = prefix.empty() ? name : prefix + "/" + name;
      if (attr & 0x10) subdirs.emplace_back(std::move(path), first);
      else entries.push_back(ImageEntry{std::move(path), fat_le32(e + 28), first});
    }
    cluster = next_cluster(cluster);
  }
  // Freed before the recursion, so nested levels do not each hold a cluster buffer.
  cluster_buf.reset();
  for (const auto& [path, first] : subdirs)
    if (!walk(first, path, depth + 1, error)) return false;
  return true;
}

// The pointer refers into entries and stays valid until the next open().
const ImageEntry* FatImage::find(const std::string& path) const {
  for (const ImageEntry& entry : entries)
    if (entry.path == path) return &entry;
  return nullptr;
}

bool FatImage::read(const ImageEntry& entry, const std::function<bool(const uint8_t*, size_t)>& sink,
                    std::string* error) {
  uint64_t remaining = entry.size;
  // An empty file succeeds without a sink call, and its start cluster is not looked at.
  if (remaining == 0) return true;
  // Clusters that follow each other on the image are read together, up to kReadRunBytes at once;
  // the table is read a window at a time. No run is longer than the file and no window longer than
  // the table, so a small file gets small buffers.
  const uint64_t run_cap = std::max<uint64_t>(cluster_bytes, kReadRunBytes);
  const uint64_t window_entries = std::min<uint64_t>(kFatWindowEntries, uint64_t(max_cluster) + 1);
  std::unique_ptr<uint8_t[]> buf(new (std::nothrow) uint8_t[size_t(std::min<uint64_t>(run_cap, remaining))]);
  std::unique_ptr<uint8_t[]> window(new (std::nothrow) uint8_t[size_t(window_entries * 4)]);
  if (!buf || !window) {
    if (error) *error = "не хватает памяти";
    return false;
  }
  const uint64_t fat_start = part_offset + uint64_t(reserved_sectors) * bytes_per_sector;
  // Not a multiple of the window size, so the first lookup is sure to load a window.
  uint64_t window_first = UINT64_MAX;
  // Windows start at multiples of kFatWindowEntries: cluster 40000 is in the one from 32768, at
  // byte 4 * 7232 = 28928. c must not exceed max_cluster, which both passes check before calling.
  // When a whole window cannot be read, the single entry is tried instead.
  auto next_of = [&](uint32_t c) -> uint32_t {
    const uint64_t first = uint64_t(c) / kFatWindowEntries * kFatWindowEntries;
    if (first != window_first) {
      const uint64_t want = std::min<uint64_t>(kFatWindowEntries, uint64_t(max_cluster) + 1 - first);
      if (!read_at(fat_start + 4 * first, window.get(), size_t(want * 4))) return next_cluster(c);
      window_first = first;
    }
    return fat_le32(window.get() + 4 * (c - first)) & 0x0FFFFFFF;
  };
  if (!chain_is_sound(entry, next_of, error)) return false;
  uint32_t cluster = entry.first_cluster;
  while (remaining > 0) {
    if (cluster < 2 || cluster > max_cluster) {
      if (error) *error = "цепочка кластеров файла " + entry.path + " оборвалась — образ повреждён";
      return false;
    }
    const uint32_t first = cluster;
    uint32_t last = cluster;
    uint64_t run = std::min<uint64_t>(cluster_bytes, remaining);
    // Extends the run while the next link is the next cluster number and the cap allows. With
    // 4096-byte clusters, the chain 10, 11, 12, 20 gives one read of 12288 bytes and leaves
    // cluster at 20. If the file ends inside the run, cluster is not updated, as nothing remains
    // to be read.
    while (run < remaining) {
      const uint32_t next = next_of(last);
      if (next != last + 1 || next > max_cluster || run + cluster_bytes > run_cap) {
        cluster = next;
        break;
      }
      last = next;
      run += std::min<uint64_t>(cluster_bytes, remaining - run);
    }
    if (!read_at(cluster_offset(first), buf.get(), size_t(run))) {
      if (error) *error = "не прочитать " + entry.path + " из образа";
      return false;
    }
    if (!sink(buf.get(), size_t(run))) {
      if (error) *error = "запись прервана";
      return false;
    }
    remaining -= run;
  }
  return true;
}

bool FatImage::chain_is_sound(const ImageEntry& entry, const std::function<uint32_t(uint32_t)>& next_of,
                              std::string* error) const {
  // Rounded up: 5000 bytes in 4096-byte clusters need 2. The count on the next line leaves out
  // clusters 0 and 1, which hold no data.
  const uint64_t needed = (uint64_t(entry.size) + cluster_bytes - 1) / cluster_bytes;
  const uint64_t cluster_count = max_cluster >= 2 ? uint64_t(max_cluster) - 1 : 0;
  if (needed > cluster_count) {
    if (error) *error = "файл " + entry.path + " в образе длиннее своего раздела — образ повреждён";
    return false;
  }
  const std::string broken = "цепочка кластеров файла " + entry.path + " оборвалась — образ повреждён";
  const std::string looped = "цепочка кластеров файла " + entry.path + " зациклена — образ повреждён";
  // A short chain is checked against a sorted list of its clusters, a long one against a bitmap of
  // the table: the memory follows the smaller of the chain and the table, whatever the boot sector
  // claims the table's size to be.
  if (needed * 32 < uint64_t(max_cluster)) {
    std::vector<uint32_t> chain;
    chain.reserve(size_t(needed));
    uint32_t cluster = entry.first_cluster;
    for (uint64_t i = 0; i < needed; ++i) {
      if (cluster < 2 || cluster > max_cluster) {
        if (error) *error = broken;
        return false;
      }
      chain.push_back(cluster);
      // The link after the last needed cluster is not followed, so what the chain does beyond the
      // file's size plays no part.
      if (i + 1 < needed) cluster = next_of(cluster);
    }
    // Sorting brings repeated clusters side by side, where adjacent_find sees them.
    std::sort(chain.begin(), chain.end());
    if (std::adjacent_find(chain.begin(), chain.end()) != chain.end()) {
      if (error) *error = looped;
      return false;
    }
    return true;
  }
  // The extra word makes room for the bit of max_cluster itself. The array must start zeroed,
  // which the trailing parentheses below ensure.
  const size_t words = size_t(max_cluster / 64 + 1);
  std::unique_ptr<uint64_t[]> seen(new (std::nothrow) uint64_t[words]());
  if (!seen) {
    if (error) *error = "не хватает памяти";
    return false;
  }
  uint32_t cluster = entry.first_cluster;
  for (uint64_t i = 0; i < needed; ++i) {
    if (cluster < 2 || cluster > max_cluster) {
      if (error) *error = broken;
      return false;
    }
    // Cluster 130, for example, is bit 2 of word 2.
    uint64_t& word = seen[cluster / 64];
    const uint64_t bit = uint64_t(1) << (cluster % 64);
    if (word & bit) {
      if (error) *error = looped;
      return false;
    }
    word |= bit;
    if (i + 1 < needed) cluster = next_of(cluster);
  }
  return true;
}

// After a failure part way through, out can hold the bytes delivered so far.
bool FatImage::read_all(const ImageEntry& entry, std::vector<uint8_t>& out, std::string* error) {
  out.clear();
  out.reserve(size_t(entry.size));
  return read(entry, [&out](const uint8_t* p, size_t n) {
    out.insert(out.end(), p, p + n);
    return true;
  }, error);
}

}  // namespace kel::driver::flash
