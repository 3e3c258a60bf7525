/*
 * Assembles a zip archive in memory in one pass over the rows. Each row appends its local header
 * and data to the output, while its central directory header gathers in a second string that
 * follows after the last row, closed by the end record. Names and repeated entries go in as given,
 * without checks, so tests can build odd archives. write() saves the same bytes, whole or cut
 * short.
 */
#include "tests/support/bundle_fixture.h"

#include <zlib.h>

#include <cstdio>
#include <map>

namespace kel::test {
namespace {

// Zip numbers are little-endian: 0x5A21 is written as 21 5A. Bits above the low 16 are dropped.
void put16(std::string& out, uint32_t v) {
  out += static_cast<char>(v & 0xFF);
  out += static_cast<char>((v >> 8) & 0xFF);
}
void put32(std::string& out, uint32_t v) {
  put16(out, v & 0xFFFF);
  put16(out, v >> 16);
}

std::string raw_deflate(const std::string& data) {
  z_stream z{};
  // Negative window bits make zlib leave out its own header and checksum, since a zip entry holds
  // a bare deflate stream.
  deflateInit2(&z, 6, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY);
  // deflateBound gives room for the worst case, so a single deflate call with Z_FINISH completes
  // the stream; the surplus is cut off afterwards.
  std::string out(deflateBound(&z, static_cast<uLong>(data.size())), '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  z.avail_in = static_cast<uInt>(data.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  deflate(&z, Z_FINISH);
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

struct Packed {
  uint32_t crc = 0;
  uint32_t size = 0;
  std::string data;  // as stored in the archive
};

Packed pack(const std::string& content, ZipMethod method) {
  Packed p;
  // The CRC and size describe the content before compression, whichever method stores it.
  p.crc = static_cast<uint32_t>(crc32(0, reinterpret_cast<const Bytef*>(content.data()), static_cast<uInt>(content.size())));
  p.size = static_cast<uint32_t>(content.size());
  p.data = method == ZipMethod::kDeflated ? raw_deflate(content) : content;
  return p;
}

}  // namespace

BundleFixture& BundleFixture::add(std::string name, std::string content, ZipMethod method) {
  return add(BundleFixtureRow{std::move(name), std::move(content), method});
}

BundleFixture& BundleFixture::add(BundleFixtureRow row) {
  rows_.push_back(std::move(row));
  return *this;
}

std::string BundleFixture::archive() const {
  std::string out;
  std::string central;
  // Zero-filled entries of one size and method share their packed form.
  std::map<std::pair<uint64_t, ZipMethod>, Packed> zero_cache;
  for (const BundleFixtureRow& row : rows_) {
    Packed p;
    ZipMethod method = row.folder ? ZipMethod::kStored : row.method;
    if (row.folder) {
      p = pack("", method);
    } else if (row.zeros != 0) {
      auto key = std::make_pair(row.zeros, method);
      auto it = zero_cache.find(key);
      if (it == zero_cache.end()) it = zero_cache.emplace(key, pack(std::string(row.zeros, '\0'), method)).first;
      p = it->second;
    } else {
      p = pack(row.content, method);
    }
    // XOR with a nonzero constant changes the value whatever the real CRC is, so the mismatch is
    // certain. Both headers carry the same wrong value.
    const uint32_t crc = row.wrong_crc ? p.crc ^ 0xA5A5A5A5u : p.crc;
    // Taken before the local header is appended, since the central directory must point at that
    // header's first byte.
    const uint32_t offset = static_cast<uint32_t>(out.size());
    const uint32_t method_code = method == ZipMethod::kDeflated ? 8 : 0;
    // Local header.
    put32(out, 0x04034b50);
    put16(out, 20);
    put16(out, 0);  // no flags: names are taken as raw bytes
    put16(out, method_code);
    put16(out, 0x6000);  // 12:00:00
    put16(out, 0x5A21);  // 2025-01-01
    put32(out, crc);
    put32(out, static_cast<uint32_t>(p.data.size()));
    put32(out, p.size);
    put16(out, static_cast<uint32_t>(row.name.size()));
    put16(out, 0);
    out += row.name;
    out += p.data;
    // Central directory header.
    put32(central, 0x02014b50);
    put16(central, 0x0314);  // made on Unix, version 2.0
    put16(central, 20);
    put16(central, 0);
    put16(central, method_code);
    put16(central, 0x6000);
    put16(central, 0x5A21);
    put32(central, crc);
    put32(central, static_cast<uint32_t>(p.data.size()));
    put32(central, p.size);
    put16(central, static_cast<uint32_t>(row.name.size()));
    put16(central, 0);
    put16(central, 0);
    put16(central, 0);
    put16(central, 0);
    // The upper 16 bits hold the Unix mode, a folder with 0755 or a regular file with 0644; 0x10
    // is the DOS folder attribute.
    put32(central, row.folder ? (040755u << 16) | 0x10 : 0100644u << 16);
    put32(central, offset);
    central += row.name;
  }
  const uint32_t central_offset = static_cast<uint32_t>(out.size());
  out += central;
  put32(out, 0x06054b50);
  put16(out, 0);
  put16(out, 0);
  put16(out, static_cast<uint32_t>(rows_.size()));
  put16(out, static_cast<uint32_t>(rows_.size()));
  put32(out, static_cast<uint32_t>(central.size()));
  put32(out, central_offset);
  put16(out, 0);
  return out;
}

bool BundleFixture::write(const std::string& path, size_t keep_bytes) const {
  const std::string bytes = archive();
  const size_t n = keep_bytes < bytes.size() ? keep_bytes : bytes.size();
  FILE* f = std::fopen(path.c_str(), "wb");
  if (!f) return false;
  const bool ok = std::fwrite(bytes.data(), 1, n, f) == n;
  // fclose comes first so that the file is closed even after a short write; it also reports errors
  // from flushing buffered bytes.
  return std::fclose(f) == 0 && ok;
}

}  // namespace kel::test
