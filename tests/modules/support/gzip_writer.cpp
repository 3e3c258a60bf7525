/*
 * Builds a gzip member by hand around zlib's raw deflate output, so that header fields and
 * checksums can be chosen or spoiled one by one. The header is written first, then the compressed
 * data, then the CRC-32 and size of the uncompressed bytes.
 */
#include "tests/modules/support/gzip_writer.h"

#include <zlib.h>

#include <cstring>

namespace kel::test {

namespace {

void put_le32(std::string& out, uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(char((v >> (8 * i)) & 0xFF));
}

std::string raw_deflate(const std::string& data) {
  z_stream zs;
  std::memset(&zs, 0, sizeof zs);
  // Negative window bits make zlib leave out its own header and trailer.
  deflateInit2(&zs, Z_DEFAULT_COMPRESSION, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY);
  // With deflateBound() bytes of room, a single Z_FINISH call completes the stream.
  std::string out(deflateBound(&zs, uLong(data.size())) + 16, '\0');
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  zs.avail_in = uInt(data.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = uInt(out.size());
  deflate(&zs, Z_FINISH);
  out.resize(zs.total_out);
  deflateEnd(&zs);
  return out;
}

}  // namespace

std::string gzip_member(const std::string& data, const GzipOptions& o) {
  std::string out;
  uint8_t flg = o.extra_flags;
  if (o.has_hcrc) flg |= 0x02;
  if (o.has_extra) flg |= 0x04;
  if (o.has_name) flg |= 0x08;
  if (o.has_comment) flg |= 0x10;
  out += "\x1f\x8b";
  out.push_back(char(o.method));
  out.push_back(char(flg));
  // Zero time and extra flags, then 3 for Unix; the count keeps the zero bytes.
  out += std::string("\0\0\0\0\0\x03", 6);
  if (o.has_extra) {
    out.push_back(char(o.extra.size() & 0xFF));
    out.push_back(char(o.extra.size() >> 8));
    out += o.extra;
  }
  if (o.has_name) out += o.name + std::string(1, '\0');
  if (o.has_comment) out += o.comment + std::string(1, '\0');
  // Covers all header bytes so far, so it must come after the optional fields; only the low 16
  // bits are stored.
  if (o.has_hcrc) {
    uint32_t crc = uint32_t(crc32(0, reinterpret_cast<const Bytef*>(out.data()), uInt(out.size())));
    if (o.wrong_hcrc) crc ^= 1;
    out.push_back(char(crc & 0xFF));
    out.push_back(char((crc >> 8) & 0xFF));
  }
  out += raw_deflate(data);
  uint32_t crc = uint32_t(crc32(0, reinterpret_cast<const Bytef*>(data.data()), uInt(data.size())));
  if (o.wrong_crc32) crc ^= 0x80;
  put_le32(out, crc);
  put_le32(out, uint32_t(data.size()) + (o.wrong_isize ? 1 : 0));
  return out;
}

}  // namespace kel::test
