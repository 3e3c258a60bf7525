/*
 * Reads a zip file through a read-only memory mapping. Opening searches backwards for the end
 * record, takes the directory's place and record count from it or from its ZIP64 counterpart, and
 * walks every record once before rewinding the cursor. After that next hands out records in turn,
 * and extract follows a record's offset to the local header and its data, checking size and CRC.
 * Entry names point into the mapping, so they must not outlive the view.
 */
#include "cli/inspect/zip_archive_view.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

namespace kel::cli {
namespace {

constexpr uint32_t kEndSignature = 0x06054b50;
constexpr uint32_t kZip64LocatorSignature = 0x07064b50;
constexpr uint32_t kZip64EndSignature = 0x06064b50;
constexpr uint32_t kDirectorySignature = 0x02014b50;
constexpr uint32_t kLocalSignature = 0x04034b50;
constexpr uint64_t kEndBytes = 22;
constexpr uint64_t kZip64LocatorBytes = 20;
constexpr uint64_t kZip64EndBytes = 56;
constexpr uint64_t kDirectoryBytes = 46;
constexpr uint64_t kLocalBytes = 30;
constexpr uint16_t kZip64ExtraId = 0x0001;
constexpr uint16_t kEncryptedFlag = 0x0001;
constexpr uint16_t kStored = 0;
constexpr uint16_t kDeflated = 8;

// Assembling values byte by byte reads little-endian fields at any alignment. Callers check the
// bounds first.
uint16_t u16(const unsigned char* p) { return uint16_t(p[0] | (p[1] << 8)); }
uint32_t u32(const unsigned char* p) { return uint32_t(u16(p)) | (uint32_t(u16(p + 2)) << 16); }
uint64_t u64(const unsigned char* p) { return uint64_t(u32(p)) | (uint64_t(u32(p + 4)) << 32); }

}  // namespace

ZipArchiveView::~ZipArchiveView() {
  if (inflater_ready_) inflateEnd(&inflater_);
  if (data_) ::munmap(const_cast<unsigned char*>(data_), size_t(size_));
}

bool ZipArchiveView::open(const std::string& path) {
  // O_NONBLOCK keeps the open from waiting on a FIFO without a writer; the regular-file check
  // below then rejects it.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return false;
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size <= 0) {
    ::close(fd);
    return false;
  }
  // The mapping stays valid after the descriptor is closed.
  void* data = ::mmap(nullptr, size_t(st.st_size), PROT_READ, MAP_PRIVATE, fd, 0);
  ::close(fd);
  if (data == MAP_FAILED) return false;
  data_ = static_cast<const unsigned char*>(data);
  size_ = uint64_t(st.st_size);
  return find_directory();
}

bool ZipArchiveView::find_directory() {
  if (size_ < kEndBytes) return false;
  // The end record is the last one whose comment fits in the file and whose directory reads whole.
  const uint64_t lowest = size_ - kEndBytes > 0xFFFF ? size_ - kEndBytes - 0xFFFF : 0;
  // The test compares before it decrements, so lowest itself is tried and the unsigned offset
  // never wraps inside the body. For a 100-byte file the offsets run from 78 down to 0.
  for (uint64_t at = size_ - kEndBytes + 1; at-- > lowest;) {
    const unsigned char* p = data_ + at;
    if (u32(p) != kEndSignature || at + kEndBytes + u16(p + 20) > size_) continue;
    if (read_directory(at)) return true;
  }
  return false;
}

bool ZipArchiveView::read_directory(uint64_t end_record) {
  const unsigned char* p = data_ + end_record;
  count_ = u16(p + 10);
  const uint64_t directory_size = u32(p + 12);
  directory_ = u32(p + 16);
  // Both terms come from 32-bit fields, so this 64-bit sum cannot overflow.
  directory_end_ = directory_ + directory_size;
  // A ZIP64 locator sits directly before the end record; when there is one, its record replaces
  // the count and bounds just read.
  if (end_record >= kZip64LocatorBytes && u32(p - kZip64LocatorBytes) == kZip64LocatorSignature) {
    if (!read_zip64_end(u64(p - kZip64LocatorBytes + 8))) return false;
  }
  // A record takes at least 46 bytes, so a 100-byte directory claiming 3 records is refused before
  // the walk.
  if (directory_ > directory_end_ || directory_end_ > size_ ||
      count_ > (directory_end_ - directory_) / kDirectoryBytes)
    return false;
  // Every record is checked once here, so that a damaged directory fails the opening as a whole.
  cursor_ = directory_;
  read_ = 0;
  Entry entry;
  while (read_ < count_)
    if (!next(entry)) return false;
  cursor_ = directory_;
  read_ = 0;
  return true;
}

bool ZipArchiveView::read_zip64_end(uint64_t end_record) {
  // Subtracting after the comparison avoids the overflow that adding to an arbitrary 64-bit offset
  // could cause.
  if (end_record > size_ || size_ - end_record < kZip64EndBytes) return false;
  const unsigned char* p = data_ + end_record;
  if (u32(p) != kZip64EndSignature) return false;
  count_ = u64(p + 32);
  const uint64_t directory_size = u64(p + 40);
  directory_ = u64(p + 48);
  if (directory_ > size_ || directory_size > size_ - directory_) return false;
  directory_end_ = directory_ + directory_size;
  return true;
}

bool ZipArchiveView::next(Entry& entry) {
  // The cursor never passes directory_end_, because it advances only by a length checked against
  // what is left; the subtraction therefore cannot wrap.
  if (read_ >= count_ || directory_end_ - cursor_ < kDirectoryBytes) return false;
  const unsigned char* p = data_ + cursor_;
  if (u32(p) != kDirectorySignature) return false;
  const uint64_t name_bytes = u16(p + 28);
  const uint64_t extra_bytes = u16(p + 30);
  const uint64_t comment_bytes = u16(p + 32);
  const uint64_t record_bytes = kDirectoryBytes + name_bytes + extra_bytes + comment_bytes;
  if (directory_end_ - cursor_ < record_bytes) return false;
  entry.index = read_;
  entry.flags = u16(p + 8);
  entry.method = u16(p + 10);
  entry.crc = u32(p + 16);
  entry.compressed_size = u32(p + 20);
  entry.size = u32(p + 24);
  entry.local_header = u32(p + 42);
  const char* name = reinterpret_cast<const char*>(p + kDirectoryBytes);
  entry.name = std::string_view(name, strnlen(name, size_t(name_bytes)));
  // ZIP64 values stand in the extra field for each 32-bit field that is all ones, in this order.
  const unsigned char* extra = p + kDirectoryBytes + name_bytes;
  for (uint64_t at = 0; at + 4 <= extra_bytes;) {
    const uint16_t id = u16(extra + at);
    const uint64_t bytes = u16(extra + at + 2);
    // An extra field that overruns its area ends the scan but does not fail the record.
    if (at + 4 + bytes > extra_bytes) break;
    if (id == kZip64ExtraId) {
      const unsigned char* field = extra + at + 4;
      uint64_t left = bytes;
      for (uint64_t* value : {&entry.size, &entry.compressed_size, &entry.local_header}) {
        // A value that fits its 32-bit field has no place in the extra data, so field stays put.
        // If only local_header is all ones, the first 8 bytes are its value.
        if (*value != 0xFFFFFFFFu) continue;
        if (left < 8) return false;
        *value = u64(field);
        field += 8;
        left -= 8;
      }
      break;
    }
    at += 4 + bytes;
  }
  cursor_ += record_bytes;
  ++read_;
  return true;
}

bool ZipArchiveView::reads_method(const Entry& entry) {
  return entry.method == kStored || entry.method == kDeflated;
}

bool ZipArchiveView::extract(const Entry& entry, std::string& out) {
  if ((entry.flags & kEncryptedFlag) != 0) return false;
  if (entry.local_header > size_ || size_ - entry.local_header < kLocalBytes) return false;
  const unsigned char* local = data_ + entry.local_header;
  if (u32(local) != kLocalSignature) return false;
  // Name and extra lengths are taken from the local header, as they may differ from the
  // directory's.
  const uint64_t start = entry.local_header + kLocalBytes + u16(local + 26) + u16(local + 28);
  if (start > size_ || size_ - start < entry.compressed_size) return false;
  const std::string_view data(reinterpret_cast<const char*>(data_ + start), size_t(entry.compressed_size));
  // From here on a failure can leave partial contents in out, so callers should use it only after
  // true.
  out.clear();
  if (entry.method == kStored) {
    if (entry.compressed_size != entry.size) return false;
    out.assign(data);
  } else if (!reads_method(entry) || !inflate_into(data, entry.size, out)) {
    return false;
  }
  if (out.size() != entry.size) return false;
  return uint32_t(crc32_z(0, reinterpret_cast<const Bytef*>(out.data()), out.size())) == entry.crc;
}

bool ZipArchiveView::inflate_into(std::string_view data, uint64_t size, std::string& out) {
  // zlib counts bytes in 32 bits, and the output buffer is one byte larger than size, so size must
  // stay below the maximum.
  if (data.size() > UINT32_MAX || size >= UINT32_MAX) return false;
  if (!inflater_ready_) {
    // Negative window bits select raw deflate data, which is how zip stores it, without a zlib
    // header or checksum.
    if (inflateInit2(&inflater_, -MAX_WBITS) != Z_OK) return false;
    inflater_ready_ = true;
  } else if (inflateReset(&inflater_) != Z_OK) {
    return false;
  }
  // Room for one byte more than the declared size, so that data running past it shows.
  out.resize(size_t(size) + 1);
  inflater_.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  inflater_.avail_in = uInt(data.size());
  inflater_.next_out = reinterpret_cast<Bytef*>(out.data());
  inflater_.avail_out = uInt(out.size());
  // The whole input and output are offered in one call, so only Z_STREAM_END means the data is
  // complete. With a declared size of 10 the buffer holds 11: a stream of 11 bytes can end here
  // but fails the size check in extract, and one of 12 runs out of room.
  const int rc = inflate(&inflater_, Z_FINISH);
  const size_t produced = out.size() - inflater_.avail_out;
  out.resize(produced);
  return rc == Z_STREAM_END;
}

}  // namespace kel::cli
