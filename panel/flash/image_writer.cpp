#include "panel/flash/image_writer.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace kel::driver::flash {

namespace {

constexpr size_t kWriterChunkBytes = 1 << 20;
constexpr size_t kWriterAlign = 4096;
constexpr uint64_t kTailZeroBytes = 65536;

struct AlignedFree {
  void operator()(uint8_t* p) const { std::free(p); }
};
using AlignedBuffer = std::unique_ptr<uint8_t, AlignedFree>;

AlignedBuffer writer_alloc_aligned() {
  void* p = nullptr;
  if (posix_memalign(&p, kWriterAlign, kWriterChunkBytes) != 0) return nullptr;
  std::memset(p, 0, kWriterChunkBytes);
  return AlignedBuffer(static_cast<uint8_t*>(p));
}

// Fills buf with up to one chunk of image bytes, padded with zeros to a multiple of 4096; the
// padded length, 0 when the reader gives nothing more.
size_t writer_fill_chunk(GzipReader& reader, uint8_t* buf) {
  size_t got = 0;
  while (got < kWriterChunkBytes) {
    const size_t n = reader.read(buf + got, kWriterChunkBytes - got);
    if (n == 0) break;
    got += n;
  }
  if (got % kWriterAlign != 0) {
    const size_t padded = (got / kWriterAlign + 1) * kWriterAlign;
    std::memset(buf + got, 0, padded - got);
    got = padded;
  }
  return got;
}

// Zeros the last 64 KiB of a device larger than the image, so that no stale copy of an older
// partition table's backup survives behind the new image.
void writer_zero_tail(platform::IRawDevice& device, uint64_t device_size, uint64_t expected, uint8_t* zeros) {
  if (device_size <= expected + kTailZeroBytes) return;
  const uint64_t start = device_size / 4096 * 4096 - kTailZeroBytes;
  const uint64_t end = device_size / 512 * 512;
  if (!device.seek(start)) return;
  std::memset(zeros, 0, kWriterChunkBytes);
  uint64_t at = start;
  while (at < end) {
    const size_t n = size_t(std::min<uint64_t>(kWriterChunkBytes, end - at));
    const ssize_t w = device.write(zeros, n);
    if (w <= 0) break;
    at += uint64_t(w);
  }
  device.seek(0);
}

// The exact number of image bytes: a plain image's file size, or for a gzip image what one full
// pass delivers with its CRC-32 and length trailer checked. False with the reason in error.
bool writer_measure_image(const std::string& image, uint8_t* buf, uint64_t& size, std::string* error) {
  GzipReader reader(image);
  if (reader.error.empty() && reader.raw) {
    size = reader.file_size;
    return true;
  }
  while (reader.error.empty() && reader.read(buf, kWriterChunkBytes) != 0) {}
  if (!reader.error.empty()) {
    if (error) *error = reader.error;
    return false;
  }
  size = reader.out_total;
  return true;
}

}  // namespace

std::string image_too_large_text(uint64_t image_bytes, uint64_t device_bytes) {
  return "образ не поместится на флешку: в образе " + std::to_string(image_bytes) + " байт, а на флешке " +
         std::to_string(device_bytes) + " байт";
}

std::unique_ptr<platform::IRawDevice> open_image_target(const std::string& device, std::string* error) {
  std::unique_ptr<platform::RawDevice> opened;
  errno = 0;
  if (device.rfind("fd:", 0) == 0) {
    const std::string digits = device.substr(3);
    char* end = nullptr;
    errno = 0;
    const long fd = digits.empty() ? -1 : std::strtol(digits.c_str(), &end, 10);
    if (fd < 0 || fd > 1 << 20 || errno != 0 || *end != '\0') errno = EBADF;
    else opened = platform::RawDevice::adopt_duplicate(int(fd));
  } else if (device.rfind("/dev/", 0) == 0) {
    opened = platform::RawDevice::open_block_device(device);
  } else {
    opened = platform::RawDevice::open_plain_file(device);
  }
  if (!opened) {
    if (error) *error = "не открыть " + device + ": " + std::strerror(errno ? errno : EIO);
    return nullptr;
  }
  return opened;
}

bool write_image_to_device(const std::string& image, const std::string& device, const ProgressFn& progress,
                           std::string* error) {
  // A disk is opened only for an image that opens and passes its header checks.
  {
    GzipReader probe(image);
    if (!probe.error.empty()) {
      if (error) *error = probe.error;
      return false;
    }
  }
  const std::unique_ptr<platform::IRawDevice> target = open_image_target(device, error);
  if (!target) return false;
  return write_image_to(image, *target, progress, error);
}

bool write_image_to(const std::string& image, platform::IRawDevice& device, const ProgressFn& progress,
                    std::string* error) {
  AlignedBuffer image_buf = writer_alloc_aligned();
  AlignedBuffer device_buf = writer_alloc_aligned();
  if (!image_buf || !device_buf) {
    if (error) *error = "не хватает памяти";
    return false;
  }
  // Nothing goes to the card before the image is known whole and to fit: a gzip image is read
  // through once, its checksum checked, before the first byte is written.
  uint64_t expected = 0;
  if (!writer_measure_image(image, image_buf.get(), expected, error)) return false;
  if (expected == 0) {
    if (error) *error = "образ пуст";
    return false;
  }
  const uint64_t device_size = device.size();
  if (device_size != 0 && expected > device_size) {
    if (error) *error = image_too_large_text(expected, device_size);
    return false;
  }
  std::string failure;
  uint64_t written = 0;
  {
    GzipReader reader(image);
    if (!reader.error.empty()) {
      if (error) *error = reader.error;
      return false;
    }
    writer_zero_tail(device, device_size, expected, device_buf.get());
    for (;;) {
      const size_t chunk = writer_fill_chunk(reader, image_buf.get());
      if (chunk == 0) break;
      size_t put = 0;
      while (put < chunk) {
        const ssize_t w = device.write(image_buf.get() + put, chunk - put);
        if (w <= 0) break;
        put += size_t(w);
      }
      if (put < chunk) {
        failure = "запись на флешку оборвалась (её вынули?)";
        break;
      }
      written += chunk;
      if (progress) progress(written, expected, "write_image");
    }
    if (failure.empty() && !reader.error.empty()) failure = reader.error;
    if (failure.empty() && written == 0) failure = "образ пуст";
  }
  auto settle = [&device] {
    device.flush_cache();
    device.sync();
  };
  if (!failure.empty()) {
    settle();
    if (error) *error = failure;
    return false;
  }
  settle();
  if (!device.seek(0)) {
    if (error) *error = "не перечитать флешку для проверки";
    settle();
    return false;
  }
  static const char kMismatch[] =
      "проверка не сошлась: флешка записала не то, что в образе (неисправна или подделка ёмкости)";
  GzipReader reader(image);
  uint64_t compared = 0;
  while (failure.empty() && compared < written) {
    const size_t chunk = writer_fill_chunk(reader, image_buf.get());
    if (chunk == 0) break;
    size_t got = 0;
    while (got < chunk) {
      const ssize_t r = device.read(device_buf.get() + got, chunk - got);
      if (r <= 0) break;
      got += size_t(r);
    }
    if (got < chunk || std::memcmp(image_buf.get(), device_buf.get(), chunk) != 0) {
      failure = kMismatch;
      break;
    }
    compared += chunk;
    if (progress) progress(compared, written, "verify_image");
  }
  // Success needs every written byte compared against an image that ended where it ended before:
  // an image that fails, shrinks or grows between the passes proves nothing about the card.
  if (failure.empty() && !reader.error.empty()) failure = reader.error;
  if (failure.empty() && (compared != written || writer_fill_chunk(reader, image_buf.get()) != 0 || !reader.error.empty()))
    failure = reader.error.empty() ? "образ изменился во время записи — запишите его заново" : reader.error;
  settle();
  if (error) *error = failure;
  return failure.empty();
}

}  // namespace kel::driver::flash
