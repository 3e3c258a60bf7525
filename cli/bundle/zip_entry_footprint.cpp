/*
 * Works out how many bytes of a finished zip file each entry accounts for, without reading the
 * entries' data. The end record, searched for in the last part of the file, gives the place and
 * size of the central directory. Its records are then sorted by local header offset, and the
 * distance from one local header to the next is an entry's share. A separate helper compresses a
 * text in memory just to learn its length.
 */
#include "cli/bundle/zip_entry_footprint.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <vector>

namespace kel::cli {
namespace {

uint32_t le16(const unsigned char* p) { return uint32_t(p[0]) | uint32_t(p[1]) << 8; }
uint32_t le32(const unsigned char* p) { return le16(p) | le16(p + 2) << 16; }

// pread may return fewer bytes than asked for, so the loop goes on until length is reached; an
// error or the end of the file gives false.
bool read_exact(int fd, uint64_t offset, size_t length, std::string* out) {
  out->resize(length);
  size_t done = 0;
  while (done < length) {
    const ssize_t n = ::pread(fd, out->data() + done, length - done, static_cast<off_t>(offset + done));
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

}  // namespace

bool read_zip_entry_footprints(const std::string& path, std::map<std::string, uint64_t>* footprints) {
  footprints->clear();
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return false;
  struct stat st {};
  std::string tail;
  bool ok = ::fstat(fd, &st) == 0 && st.st_size >= 22;
  const uint64_t size = ok ? static_cast<uint64_t>(st.st_size) : 0;
  // 65557 is the 22-byte end record plus the longest comment its 16-bit length allows, 65535
  // bytes, so the tail holds the record however long the comment is.
  const size_t tail_length = static_cast<size_t>(std::min<uint64_t>(size, 65557));
  ok = ok && read_exact(fd, size - tail_length, tail_length, &tail);
  size_t eocd = std::string::npos;
  // Searches backwards, so the match nearest the end of the file wins. The index is unsigned:
  // stepping below 0 wraps to size_t(-1), which ends the loop.
  for (size_t i = tail.size() >= 22 ? tail.size() - 22 : 0; ok && i != size_t(-1); --i) {
    if (le32(reinterpret_cast<const unsigned char*>(tail.data() + i)) == 0x06054b50u) {
      eocd = i;
      break;
    }
  }
  std::string directory;
  uint32_t count = 0;
  uint64_t directory_offset = 0;
  if (ok && eocd != std::string::npos) {
    const auto* e = reinterpret_cast<const unsigned char*>(tail.data() + eocd);
    count = le16(e + 10);
    const uint32_t directory_size = le32(e + 12);
    directory_offset = le32(e + 16);
    // All-ones values mean that the real figures are in zip64 records, which are not read here.
    // The offset is 64 bits wide, so adding the size cannot wrap before the comparison.
    ok = count != 0xFFFF && directory_offset != 0xFFFFFFFFu && directory_offset + directory_size <= size &&
         read_exact(fd, directory_offset, directory_size, &directory);
  } else {
    ok = false;
  }
  ::close(fd);
  if (!ok) return false;

  struct Record {
    std::string name;
    uint64_t local_offset;
    uint64_t directory_bytes;
  };
  std::vector<Record> records;
  size_t pos = 0;
  for (uint32_t i = 0; i < count; ++i) {
    if (pos + 46 > directory.size()) return false;
    const auto* r = reinterpret_cast<const unsigned char*>(directory.data() + pos);
    if (le32(r) != 0x02014b50u) return false;
    const size_t name_length = le16(r + 28);
    // A record is 46 fixed bytes, then the name, the extra field and the comment; a 9-byte name
    // with neither of the others gives 55.
    const size_t record_length = 46 + name_length + le16(r + 30) + le16(r + 32);
    if (pos + record_length > directory.size()) return false;
    records.push_back({directory.substr(pos + 46, name_length), le32(r + 42), record_length});
    pos += record_length;
  }
  // The directory may list entries in another order than they lie in the file, and the distances
  // below need file order.
  std::sort(records.begin(), records.end(),
            [](const Record& a, const Record& b) { return a.local_offset < b.local_offset; });
  for (size_t i = 0; i < records.size(); ++i) {
    // The last entry reaches to the start of the directory. With local headers at 0 and 100, the
    // directory at 250 and records of 55 bytes, the footprints are 155 and 205.
    const uint64_t next = i + 1 < records.size() ? records[i + 1].local_offset : directory_offset;
    if (next < records[i].local_offset) return false;
    (*footprints)[records[i].name] = next - records[i].local_offset + records[i].directory_bytes;
  }
  return true;
}

uint64_t deflated_length(const std::string& text) {
  z_stream z{};
  // Negative window bits select raw deflate, without the zlib header and checksum that would
  // lengthen the result.
  if (deflateInit2(&z, 6, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY) != Z_OK) return 0;
  // deflateBound gives the worst case, so a single deflate call with Z_FINISH can take in the
  // whole text.
  std::vector<unsigned char> out(deflateBound(&z, text.size()) + 16);
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(text.data()));
  z.avail_in = static_cast<uInt>(text.size());
  z.next_out = out.data();
  z.avail_out = static_cast<uInt>(out.size());
  const int rc = deflate(&z, Z_FINISH);
  const uint64_t length = rc == Z_STREAM_END ? z.total_out : 0;
  deflateEnd(&z);
  return length;
}

}  // namespace kel::cli
