#pragma once
// A zip archive read straight from a read-only mapping of its file: the central directory is
// walked once, and an entry's contents are inflated on request with one reused inflater, so an
// archive of many small entries costs no allocation or system call per entry beyond its contents.
// Stored and deflated entries are read, ZIP64 sizes and offsets included.
#include <zlib.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace kel::cli {

class ZipArchiveView {
 public:
  // One central-directory record.
  struct Entry {
    std::string_view name;  // raw bytes, up to a NUL when the name holds one
    uint64_t size = 0;      // uncompressed, as the directory says
    uint64_t compressed_size = 0;
    uint64_t local_header = 0;  // offset of the entry's local header
    uint32_t crc = 0;
    uint16_t method = 0;
    uint16_t flags = 0;
    uint64_t index = 0;  // the record's place in the directory
  };

  ZipArchiveView() = default;
  ~ZipArchiveView();
  ZipArchiveView(const ZipArchiveView&) = delete;
  ZipArchiveView& operator=(const ZipArchiveView&) = delete;

  // Maps the file at path and reads its central directory; false when the path is not a non-empty
  // regular file or holds no end record and whole directory.
  bool open(const std::string& path);
  // The number of directory records.
  uint64_t count() const { return count_; }
  // Reads the next directory record into entry, in archive order; false at the end.
  bool next(Entry& entry);
  // True when extract reads the entry's compression method (stored or deflated).
  static bool reads_method(const Entry& entry);
  // The entry's contents: exactly entry.size bytes that end its data and match its CRC; false for
  // an encrypted, short, long, damaged entry or one of another compression method.
  bool extract(const Entry& entry, std::string& out);

 private:
  bool find_directory();
  bool read_directory(uint64_t end_record);
  bool read_zip64_end(uint64_t end_record);
  bool inflate_into(std::string_view data, uint64_t size, std::string& out);

  const unsigned char* data_ = nullptr;
  uint64_t size_ = 0;
  uint64_t count_ = 0;
  uint64_t directory_ = 0;      // offset of the central directory
  uint64_t directory_end_ = 0;  // offset just past it
  uint64_t cursor_ = 0;         // the next record to read
  uint64_t read_ = 0;           // records read so far
  z_stream inflater_{};
  bool inflater_ready_ = false;
};

}  // namespace kel::cli
