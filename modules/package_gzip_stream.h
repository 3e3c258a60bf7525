#pragma once
// The optional gzip layer of a package file: one checked gzip member is inflated with a cap on the
// output; input that does not start with the gzip magic is passed through unchanged.
#include <cstdint>
#include <memory>
#include <string>

#include "modules/package_reader.h"

typedef struct z_stream_s z_stream;

namespace kel::modules {

class PackageGzipStream {
 public:
  // Reads from source (which must outlive the stream); inflated output may not exceed output_cap.
  PackageGzipStream(const PackageReader& source, uint64_t output_cap);
  ~PackageGzipStream();
  PackageGzipStream(const PackageGzipStream&) = delete;
  PackageGzipStream& operator=(const PackageGzipStream&) = delete;

  // Delivers up to n bytes into buffer; 0 at the end of data or on failure (see failed()).
  uint64_t read(uint8_t* buffer, uint64_t n);
  // Reads until n bytes were delivered or the data ended; returns the count delivered.
  uint64_t read_full(uint8_t* buffer, uint64_t n);
  // True once any rule was broken; every later read returns 0.
  bool failed() const { return failed_; }
  // The first failure's message (empty while nothing failed).
  const std::string& error() const { return error_; }

 private:
  static constexpr uint64_t kBufferSize = 65536;

  bool fail(const std::string& text);
  bool refill();
  bool next_byte(uint8_t* byte);
  bool examine_header();
  bool read_header_bytes(uint8_t* out, size_t count, const char* cut_message);
  bool read_zero_terminated(const char* field, size_t limit);
  bool check_trailer();
  uint64_t read_plain(uint8_t* buffer, uint64_t n);
  uint64_t read_gzip(uint8_t* buffer, uint64_t n);

  const PackageReader& source_;
  uint64_t output_cap_;
  std::unique_ptr<uint8_t[]> in_;
  uint64_t in_pos_ = 0;
  uint64_t in_fill_ = 0;
  bool header_examined_ = false;
  bool is_gzip_ = false;
  bool inflater_open_ = false;
  bool stream_ended_ = false;
  bool input_finished_ = false;
  bool failed_ = false;
  uint32_t header_crc_ = 0;
  uint32_t output_crc_ = 0;
  uint64_t output_total_ = 0;
  std::unique_ptr<z_stream> zs_;
  std::string error_;
};

}  // namespace kel::modules
