/*
 * Turns a byte source into the package's plain bytes, whether or not it is gzip-compressed. The
 * first read examines the header once and settles the path: plain input is copied through,
 * compressed input goes through zlib. Both paths start from the shared input buffer, where in_pos_
 * and in_fill_ mark the unread part. A failure is permanent, and since 0 also means the end of
 * data, a caller has to read until 0 and then ask failed() before relying on bytes it already
 * received.
 */
#include "modules/package_gzip_stream.h"

#include <zlib.h>

#include <algorithm>
#include <cstring>

namespace kel::modules {

namespace {

constexpr uint8_t kFlagHcrc = 0x02;
constexpr uint8_t kFlagExtra = 0x04;
constexpr uint8_t kFlagName = 0x08;
constexpr uint8_t kFlagComment = 0x10;
// Bounds one inflate call to 2^28 bytes, because zlib's avail_out and the CRC length are narrower
// than the 64-bit counts used here.
constexpr uint64_t kMaxInflateWindow = 268435456;

uint32_t crc_add(uint32_t crc, const uint8_t* data, size_t n) {
  return uint32_t(crc32(crc, data, uInt(n)));
}

}  // namespace

PackageGzipStream::PackageGzipStream(const PackageReader& source, uint64_t output_cap)
    : source_(source), output_cap_(output_cap), in_(new uint8_t[kBufferSize]) {}

PackageGzipStream::~PackageGzipStream() {
  // zlib's state exists only after inflateInit2 has succeeded, which this flag records.
  if (inflater_open_) inflateEnd(zs_.get());
}

// Keeps the first message, so later consequences do not hide the cause; the false result lets
// callers write return fail(...).
bool PackageGzipStream::fail(const std::string& text) {
  if (error_.empty()) error_ = text;
  failed_ = true;
  return false;
}

bool PackageGzipStream::refill() {
  in_pos_ = 0;
  in_fill_ = source_ ? source_(in_.get(), kBufferSize) : 0;
  // Keeps in_fill_ within the buffer even if the source reports more than it was asked for.
  if (in_fill_ > kBufferSize) in_fill_ = kBufferSize;
  return in_fill_ > 0;
}

bool PackageGzipStream::next_byte(uint8_t* byte) {
  if (in_pos_ >= in_fill_ && !refill()) return false;
  *byte = in_[in_pos_++];
  return true;
}

// Every byte read here also enters the header checksum, so the stored checksum itself has to be
// read by next_byte instead.
bool PackageGzipStream::read_header_bytes(uint8_t* out, size_t count, const char* cut_message) {
  for (size_t i = 0; i < count; ++i)
    if (!next_byte(&out[i])) return fail(cut_message);
  header_crc_ = crc_add(header_crc_, out, count);
  return true;
}

// The limit includes the terminating zero: with 4096, a name of at most 4095 characters passes.
bool PackageGzipStream::read_zero_terminated(const char* field, size_t limit) {
  for (size_t used = 0; used < limit; ++used) {
    uint8_t byte = 0;
    if (!next_byte(&byte)) return fail(std::string("обрезанное поле ") + field + " в заголовке gzip");
    header_crc_ = crc_add(header_crc_, &byte, 1);
    if (byte == 0) return true;
  }
  return fail(std::string("слишком длинное поле ") + field + " в заголовке gzip");
}

bool PackageGzipStream::examine_header() {
  header_examined_ = true;
  in_pos_ = 0;
  in_fill_ = 0;
  // A source may deliver a single byte at a time, so reading repeats until both magic bytes are
  // there or the input ends.
  while (in_fill_ < 2) {
    const uint64_t got = source_ ? source_(in_.get() + in_fill_, kBufferSize - in_fill_) : 0;
    if (got == 0) break;
    in_fill_ += std::min(got, kBufferSize - in_fill_);
  }
  // Input shorter than two bytes counts as plain too. in_pos_ stays 0, so read_plain delivers the
  // bytes examined here first.
  if (in_fill_ < 2 || in_[0] != 0x1F || in_[1] != 0x8B) {
    is_gzip_ = false;
    return true;
  }
  is_gzip_ = true;
  in_pos_ = 2;
  header_crc_ = crc_add(uint32_t(crc32(0, nullptr, 0)), in_.get(), 2);
  uint8_t fixed[8];
  if (!read_header_bytes(fixed, 8, "обрезанный заголовок gzip")) return false;
  const uint8_t cm = fixed[0];
  const uint8_t flg = fixed[1];
  // Method 8 is deflate, the one gzip uses; flag values from 0x20 up have reserved bits set, whose
  // meaning would be unknown.
  if (cm != 8 || flg >= 0x20) return fail("неподдерживаемый формат gzip");
  // The optional fields follow each other in a fixed order, so these checks cannot be rearranged.
  // The length is little-endian: bytes 0x34 0x12 give 0x1234, or 4660.
  if (flg & kFlagExtra) {
    uint8_t xlen_bytes[2];
    if (!read_header_bytes(xlen_bytes, 2, "обрезанный FEXTRA заголовка gzip")) return false;
    const size_t xlen = size_t(xlen_bytes[0]) | (size_t(xlen_bytes[1]) << 8);
    for (size_t i = 0; i < xlen; ++i) {
      uint8_t byte = 0;
      if (!read_header_bytes(&byte, 1, "обрезанный FEXTRA gzip")) return false;
    }
  }
  if ((flg & kFlagName) && !read_zero_terminated("FNAME", 4096)) return false;
  if ((flg & kFlagComment) && !read_zero_terminated("FCOMMENT", 16384)) return false;
  if (flg & kFlagHcrc) {
    uint8_t crc16[2];
    for (uint8_t& b : crc16)
      if (!next_byte(&b)) return fail("обрезанный FHCRC заголовка gzip");
    const uint32_t stored = uint32_t(crc16[0]) | (uint32_t(crc16[1]) << 8);
    // The header field holds just the low 16 bits of the CRC-32.
    if (stored != (header_crc_ & 0xFFFF)) return fail("ошибка CRC заголовка gzip");
  }
  zs_ = std::make_unique<z_stream>();
  std::memset(zs_.get(), 0, sizeof(z_stream));
  // A negative window size selects raw deflate, since the gzip header and trailer are handled by
  // this class.
  if (inflateInit2(zs_.get(), -15) != Z_OK) return fail("не удалось инициализировать распаковщик gzip");
  inflater_open_ = true;
  output_crc_ = uint32_t(crc32(0, nullptr, 0));
  return true;
}

uint64_t PackageGzipStream::read(uint8_t* buffer, uint64_t n) {
  if (!buffer || n == 0 || failed_ || input_finished_) return 0;
  if (!header_examined_ && !examine_header()) return 0;
  return is_gzip_ ? read_gzip(buffer, n) : read_plain(buffer, n);
}

uint64_t PackageGzipStream::read_full(uint8_t* buffer, uint64_t n) {
  uint64_t got = 0;
  while (got < n) {
    const uint64_t r = read(buffer + got, n - got);
    if (r == 0) break;
    got += r;
  }
  return got;
}

uint64_t PackageGzipStream::read_plain(uint8_t* buffer, uint64_t n) {
  uint64_t delivered = 0;
  if (in_pos_ < in_fill_) {
    const uint64_t take = std::min(n, in_fill_ - in_pos_);
    std::memcpy(buffer, in_.get() + in_pos_, take);
    in_pos_ += take;
    delivered = take;
  }
  while (delivered < n) {
    const uint64_t got = source_ ? source_(buffer + delivered, n - delivered) : 0;
    if (got == 0) {
      input_finished_ = true;
      break;
    }
    delivered += std::min(got, n - delivered);
  }
  return delivered;
}

uint64_t PackageGzipStream::read_gzip(uint8_t* buffer, uint64_t n) {
  uint64_t delivered = 0;
  while (delivered < n && !stream_ended_ && !failed_) {
    // Input that runs out before the deflate stream ends is a truncated file; even bytes inflated
    // during this call are withheld.
    if (in_pos_ >= in_fill_ && !refill()) {
      fail("обрезанный сжатый поток gzip");
      return 0;
    }
    const uint64_t window = std::min(n - delivered, kMaxInflateWindow);
    z_stream* zs = zs_.get();
    zs->next_in = in_.get() + in_pos_;
    zs->avail_in = uInt(in_fill_ - in_pos_);
    zs->next_out = buffer + delivered;
    zs->avail_out = uInt(window);
    const int status = inflate(zs, Z_NO_FLUSH);
    const uint64_t consumed = (in_fill_ - in_pos_) - zs->avail_in;
    const uint64_t produced = window - zs->avail_out;
    in_pos_ += consumed;
    if (produced > 0) {
      // Comparing by subtraction avoids overflow in the sum, and the first test keeps the
      // subtraction from wrapping. With a cap of 100, a total of 70 and 40 new bytes, 70 > 60
      // fails.
      if (produced > output_cap_ || output_total_ > output_cap_ - produced) {
        fail("распакованный gzip-пакет превышает допустимый размер");
        return 0;
      }
      output_crc_ = crc_add(output_crc_, buffer + delivered, size_t(produced));
      output_total_ += produced;
      delivered += produced;
    }
    // Z_BUF_ERROR only means that no progress was possible with these buffers. It is an error here
    // just when nothing was consumed or produced, which would otherwise loop forever.
    if (status == Z_OK || status == Z_BUF_ERROR) {
      if (consumed == 0 && produced == 0) {
        fail("некорректный поток gzip");
        return 0;
      }
    } else if (status == Z_STREAM_END) {
      stream_ended_ = true;
      input_finished_ = true;
      // The trailer is checked before the last bytes are handed out. If a read fills its buffer
      // before zlib reports the end, this check happens in a later read.
      return check_trailer() ? delivered : 0;
    } else {
      fail("повреждённый сжатый поток gzip");
      return 0;
    }
  }
  return failed_ ? 0 : delivered;
}

bool PackageGzipStream::check_trailer() {
  uint8_t t[8];
  for (uint8_t& b : t)
    if (!next_byte(&b)) return fail("обрезанный хвост gzip (CRC32/ISIZE)");
  const uint32_t crc = uint32_t(t[0]) | (uint32_t(t[1]) << 8) | (uint32_t(t[2]) << 16) | (uint32_t(t[3]) << 24);
  const uint32_t isize = uint32_t(t[4]) | (uint32_t(t[5]) << 8) | (uint32_t(t[6]) << 16) | (uint32_t(t[7]) << 24);
  if (crc != output_crc_) return fail("повреждена контрольная сумма gzip (CRC32 mismatch)");
  // ISIZE is the length modulo 2^32, hence the cast: an output of 4294967301 bytes is stored as 5.
  if (isize != uint32_t(output_total_)) return fail("повреждён размер gzip (ISIZE mismatch)");
  // Exactly one gzip member is accepted, so a second member or padding after the trailer fails the
  // stream.
  uint8_t extra = 0;
  if (next_byte(&extra)) return fail("после потока gzip лежат лишние данные");
  return true;
}

}  // namespace kel::modules
