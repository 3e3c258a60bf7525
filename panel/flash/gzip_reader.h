#pragma once
// Streams the bytes of a boot-card image: a gzip file (one deflate member, checked against its
// CRC-32 and length trailer) or a plain disk image whose first sector ends in 55 AA.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "panel/flash/inflate_limits.h"

typedef struct z_stream_s z_stream;

namespace kel::driver::flash {

// Progress of a long step: bytes done, bytes in all, and the stage word.
using ProgressFn = std::function<void(uint64_t done, uint64_t total, const std::string& stage)>;

class GzipReader {
 public:
  // Opens and checks the image file; the reader is usable when error is empty.
  explicit GzipReader(const std::string& path);
  ~GzipReader();
  GzipReader(const GzipReader&) = delete;
  GzipReader& operator=(const GzipReader&) = delete;

  // Records an error; the first one wins.
  void fail(const std::string& text);
  // Delivers up to len image bytes into buf; 0 at the end of the image or on failure (see error).
  size_t read(uint8_t* buf, size_t len);

  int fd = -1;                     // the image file
  z_stream* stream = nullptr;      // raw-deflate decoder; null for a plain image
  std::vector<uint8_t> in_buf;     // compressed input
  uint64_t in_pos = 0;             // bytes of the file consumed (header included)
  uint64_t file_size = 0;
  uint32_t crc = 0;                // CRC-32 of the bytes delivered so far
  uint32_t isize = 0;              // expected image size modulo 2^32
  uint64_t out_total = 0;          // bytes delivered so far
  bool done = false;
  bool raw = false;                // a plain image, passed through
  std::string error;

 private:
  bool open_checked(const std::string& path);
  bool read_trailer(uint32_t* crc_out, uint32_t* isize_out);
  size_t read_raw(uint8_t* buf, size_t len);
  size_t read_gzip(uint8_t* buf, size_t len);
};

// Writes the whole image at image_path, uncompressed, to output_path (created 0600, never through a
// symbolic link). False with the reason in error, and no output file left behind, on any failure.
bool inflate_gzip_to_file(const std::string& image_path, const std::string& output_path, const ProgressFn& progress,
                          std::string* error);
// The same, within the given bounds (the one above uses the default InflateLimits).
bool inflate_gzip_to_file(const std::string& image_path, const std::string& output_path, const ProgressFn& progress,
                          std::string* error, const InflateLimits& limits);

}  // namespace kel::driver::flash
