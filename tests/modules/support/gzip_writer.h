#pragma once
// Wraps bytes in one gzip member with chosen header fields and, on request, a damaged trailer.
#include <cstdint>
#include <string>

namespace kel::test {

struct GzipOptions {
  uint8_t method = 8;
  uint8_t extra_flags = 0;       // OR-ed into FLG (reserved bits, FTEXT)
  bool has_extra = false;
  std::string extra;
  bool has_name = false;
  std::string name;              // written with its terminating zero
  bool has_comment = false;
  std::string comment;
  bool has_hcrc = false;
  bool wrong_hcrc = false;
  bool wrong_crc32 = false;
  bool wrong_isize = false;
};

// The gzip member of data (raw deflate at the default level).
std::string gzip_member(const std::string& data, const GzipOptions& options = {});

}  // namespace kel::test
