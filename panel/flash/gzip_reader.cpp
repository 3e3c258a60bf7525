/*
 * Turns a gzip member or a plain disk image into one stream of bytes and can copy that stream to a
 * file. The constructor parses the header, leaves the descriptor at the first data byte and keeps
 * any failure in error; read then delivers bytes until it returns 0. The gzip path decodes raw
 * deflate and keeps its own CRC and byte count, which are compared with the trailer when the
 * member ends. A 0 can mean the end or a failure, so a caller has to look at error to tell them
 * apart, as inflate_gzip_to_file does after its loop.
 */
#include "panel/flash/gzip_reader.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>
#include <zlib.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <memory>

#include "panel/flash/image_file_io.h"

namespace kel::driver::flash {

namespace {

constexpr size_t kGzipInputBytes = 65536;
constexpr size_t kInflateStepBytes = 1 << 20;

const char kNotGzip[] = "это не gzip (.img.gz)";
const char kZipArchive[] =
    "это ZIP-архив (.zip) — сначала распакуйте его и выберите внутри файл kelvane-stagebox-<версия>.img.gz";
const char kBadChecksum[] = "контрольная сумма gzip не сошлась — образ повреждён, скачайте его заново";

// The trailer stores its numbers low byte first: 78 56 34 12 gives 0x12345678 on a host of either
// byte order.
uint32_t gzip_le32(const uint8_t* p) {
  return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

// Reads up to len bytes at the descriptor's position, retrying interruptions; -1 on error.
ssize_t gzip_read_some(int fd, uint8_t* buf, size_t len) {
  for (;;) {
    const ssize_t n = ::read(fd, buf, len);
    if (n >= 0 || errno != EINTR) return n;
  }
}

}  // namespace

GzipReader::GzipReader(const std::string& path) : in_buf(kGzipInputBytes, 0) { open_checked(path); }

GzipReader::~GzipReader() {
  if (stream) {
    inflateEnd(stream);
    delete stream;
  }
  if (fd >= 0) ::close(fd);
}

void GzipReader::fail(const std::string& text) {
  if (error.empty()) error = text;
}

bool GzipReader::read_trailer(uint32_t* crc_out, uint32_t* isize_out) {
  uint8_t trailer[8];
  if (file_size < 8 || !read_exact_at(fd, file_size - 8, trailer, sizeof trailer)) return false;
  *crc_out = gzip_le32(trailer);
  *isize_out = gzip_le32(trailer + 4);
  return true;
}

bool GzipReader::open_checked(const std::string& path) {
  fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    fail("не открыть " + path);
    return false;
  }
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    fail("не открыть " + path);
    return false;
  }
  file_size = st.st_size > 0 ? uint64_t(st.st_size) : 0;

  uint8_t head[10];
  if (!read_exact_at(fd, 0, head, sizeof head)) {
    fail(kNotGzip);
    return false;
  }
  if (head[0] == 0x50 && head[1] == 0x4B && head[2] == 0x03 && head[3] == 0x04) {
    fail(kZipArchive);
    return false;
  }
  if (head[0] == 0x1F && head[1] == 0x8B && head[2] == 0x08) {
    const uint8_t flags = head[3];
    // Ten bytes are the fixed gzip header; each optional field flagged after it pushes start on,
    // in the order the format lays them out.
    uint64_t start = 10;
    if (flags & 0x04) {
      uint8_t xlen[2];
      if (!read_exact_at(fd, 10, xlen, sizeof xlen)) {
        fail("обрезанный заголовок gzip");
        return false;
      }
      // Two length bytes sit at offset 10, so length bytes 06 00 put the next field at 12 + 6 =
      // 18.
      start = 12 + (uint64_t(xlen[0]) | uint64_t(xlen[1]) << 8);
    }
    // A zero-terminated name, then a comment: every byte looked at counts, the terminating zero
    // included, and so does the look that meets the end of the file.
    for (const uint8_t bit : {uint8_t(0x08), uint8_t(0x10)}) {
      if (!(flags & bit)) continue;
      bool ended = false;
      while (!ended) {
        const ssize_t n = start < file_size ? ::pread(fd, in_buf.data(), in_buf.size(), off_t(start)) : 0;
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
          start += 1;
          break;
        }
        const void* zero = std::memchr(in_buf.data(), 0, size_t(n));
        if (zero) {
          start += uint64_t(static_cast<const uint8_t*>(zero) - in_buf.data()) + 1;
          ended = true;
        } else {
          start += uint64_t(n);
        }
      }
    }
    if (flags & 0x02) start += 2;
    in_pos = start;
    // What follows the header must at least hold the 8 trailer bytes, or the trailer would overlap
    // the header.
    if (file_size < start + 8) {
      fail("обрезанный gzip");
      return false;
    }
    uint32_t trailer_crc = 0;
    if (!read_trailer(&trailer_crc, &isize)) {
      fail("не прочитать хвост gzip");
      return false;
    }
    // The header was read with pread, which leaves the position at 0, so the streaming reads need
    // this seek to begin at the deflate data.
    if (::lseek(fd, off_t(start), SEEK_SET) < 0) {
      fail("не прочитать хвост gzip");
      return false;
    }
    stream = new z_stream{};
    // Negative window bits select raw deflate with a 32 KiB window: zlib then neither expects a
    // gzip header nor checks the trailer, so this class does both.
    if (inflateInit2(stream, -15) != Z_OK) {
      delete stream;
      stream = nullptr;
      fail("не запустить распаковку");
      return false;
    }
    crc = uint32_t(crc32(0L, Z_NULL, 0));
    return true;
  }
  uint8_t sector[512];
  // The reads so far left the descriptor at 0, so read_raw starts with the first sector without a
  // seek.
  if (file_size >= 512 && read_exact_at(fd, 0, sector, sizeof sector) && sector[510] == 0x55 && sector[511] == 0xAA) {
    raw = true;
    isize = uint32_t(file_size);
    return true;
  }
  fail(kNotGzip);
  return false;
}

size_t GzipReader::read(uint8_t* buf, size_t len) {
  if (!error.empty() || len == 0 || done) return 0;
  return raw ? read_raw(buf, len) : read_gzip(buf, len);
}

size_t GzipReader::read_raw(uint8_t* buf, size_t len) {
  const ssize_t n = gzip_read_some(fd, buf, len);
  if (n < 0) {
    fail("чтение образа оборвалось");
    return 0;
  }
  in_pos += uint64_t(n);
  out_total += uint64_t(n);
  if (n == 0) {
    // The end counts as clean only when the total matches the size taken at open; a file that
    // shrank or grew meanwhile is an error.
    if (out_total == file_size) done = true;
    else fail("чтение образа оборвалось");
  }
  return error.empty() ? size_t(n) : 0;
}

size_t GzipReader::read_gzip(uint8_t* buf, size_t len) {
  if (len > UINT_MAX) len = UINT_MAX;
  stream->next_out = buf;
  stream->avail_out = uInt(len);
  while (stream->avail_out > 0) {
    if (stream->avail_in == 0) {
      const ssize_t n = gzip_read_some(fd, in_buf.data(), in_buf.size());
      if (n <= 0) {
        fail("gzip оборвался до конца потока — файл недокачан?");
        break;
      }
      in_pos += uint64_t(n);
      stream->next_in = in_buf.data();
      stream->avail_in = uInt(n);
    }
    const int rc = inflate(stream, Z_NO_FLUSH);
    // Z_BUF_ERROR means no progress was possible for now; the loop then refills the input or stops
    // on a full output.
    if (rc == Z_OK || rc == Z_BUF_ERROR) continue;
    if (rc == Z_STREAM_END) {
      done = true;
      break;
    }
    fail("повреждённые данные gzip");
    break;
  }
  const size_t produced = len - stream->avail_out;
  crc = uint32_t(crc32(crc, buf, uInt(produced)));
  out_total += produced;
  if (done) {
    uint32_t trailer_crc = 0, trailer_isize = 0;
    // The member must end exactly where the file's trailer begins: a second member, even one equal
    // to the first, or any byte after the member is not part of a one-member image.
    const uint64_t member_end = in_pos - stream->avail_in;
    // With a 1000-byte file read to its end and 8 bytes unused, member_end is 992 and 992 + 8
    // matches. The length is compared modulo 2^32, so a 5 GiB image must carry 1073741824.
    if (member_end + 8 != file_size || !read_trailer(&trailer_crc, &trailer_isize) || trailer_crc != crc ||
        trailer_isize != uint32_t(out_total))
      fail(kBadChecksum);
  }
  // On failure this call's bytes are withheld, but earlier calls have delivered theirs, so output
  // counts as good only after a 0 with error empty.
  return error.empty() ? produced : 0;
}

bool inflate_gzip_to_file(const std::string& image_path, const std::string& output_path, const ProgressFn& progress,
                          std::string* error) {
  return inflate_gzip_to_file(image_path, output_path, progress, error, InflateLimits{});
}

bool inflate_gzip_to_file(const std::string& image_path, const std::string& output_path, const ProgressFn& progress,
                          std::string* error, const InflateLimits& limits) {
  // The image is opened first, so one refused here leaves output_path untouched.
  GzipReader reader(image_path);
  if (!reader.error.empty()) {
    if (error) *error = reader.error;
    return false;
  }
  const int out = ::open(output_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (out < 0) {
    if (error) *error = "не создать временный файл " + output_path;
    return false;
  }
  std::string failure;
  std::unique_ptr<uint8_t[]> buf(new (std::nothrow) uint8_t[kInflateStepBytes]);
  if (!buf) failure = "не хватает памяти";
  uint64_t written = 0;
  while (failure.empty()) {
    const size_t n = reader.read(buf.get(), kInflateStepBytes);
    if (n == 0) break;
    struct statvfs fs {};
    // The n bytes about to be written count against the reserve: keeping 256 MiB free while
    // writing 1 MiB needs 257 MiB now. A failing fstatvfs does not stop the copy.
    const bool low_space = ::fstatvfs(out, &fs) == 0 &&
                           uint64_t(fs.f_bavail) * uint64_t(fs.f_frsize) < limits.min_free_bytes + n;
    if (written + n > limits.max_output_bytes || low_space) {
      failure = "не хватает места для распаковки образа";
      break;
    }
    size_t put = 0;
    while (put < n) {
      const ssize_t w = ::write(out, buf.get() + put, n - put);
      if (w < 0 && errno == EINTR) continue;
      if (w <= 0) break;
      put += size_t(w);
    }
    if (put < n) {
      failure = "не хватает места для распаковки образа";
      break;
    }
    written += n;
    if (progress) progress(reader.in_pos, reader.file_size, "inflate");
  }
  // close can report a write error that write itself did not; an earlier failure keeps its own
  // text.
  if (::close(out) != 0 && failure.empty()) failure = "не хватает места для распаковки образа";
  if (failure.empty() && !reader.error.empty()) failure = reader.error;
  if (failure.empty() && written == 0) failure = "образ пуст";
  if (!failure.empty()) {
    ::unlink(output_path.c_str());
    if (error) *error = failure;
    return false;
  }
  return true;
}

}  // namespace kel::driver::flash
