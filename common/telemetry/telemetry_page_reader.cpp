#include "common/telemetry/telemetry_page_reader.h"

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>

#include "common/telemetry/telemetry_page.h"
#include "common/telemetry/telemetry_page_header.h"

// ThreadSanitizer does not model fences and warns about them under GCC; the accesses these fences
// order are the kernel's positioned reads, which it does not see either.
#if defined(__SANITIZE_THREAD__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wtsan"
#endif

namespace kel::driver {
namespace {

constexpr size_t kPageSize = TelemetryPage::kSize;

TelemetryReadStatus fail(TelemetryReadStatus status, std::string* error, const std::string& text) {
  if (error) *error = text;
  return status;
}

void spin_pause() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#elif defined(__aarch64__) || defined(__arm__)
  __asm__ __volatile__("yield");
#endif
}

// Reads exactly size bytes at offset; the count read (short at the end of the file), or -1.
ssize_t pread_full(int fd, void* buffer, size_t size, off_t offset) {
  auto* out = static_cast<uint8_t*>(buffer);
  size_t done = 0;
  while (done < size) {
    const ssize_t n = ::pread(fd, out + done, size - done, offset + off_t(done));
    if (n < 0) {
      if (errno == EINTR) continue;
      return -1;
    }
    if (n == 0) break;
    done += size_t(n);
  }
  return ssize_t(done);
}

// The header check shared by both readers: kOk when the magic, size and version name this page.
TelemetryReadStatus check_header(const TelemetryPageHeader& h, std::string* error) {
  if (h.magic != TelemetryPageHeader::kMagic || h.size != TelemetryPageHeader::kPageSize)
    return fail(TelemetryReadStatus::kForeign, error, "not a telemetry page (wrong magic or size)");
  if (h.version != TelemetryPageHeader::kVersion)
    return fail(TelemetryReadStatus::kWrongVersion, error,
                "telemetry page version " + std::to_string(h.version) + ", expected 2");
  return TelemetryReadStatus::kOk;
}

// kOk when fd is a regular file of at least a page.
TelemetryReadStatus check_file(int fd, std::string* error) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return fail(TelemetryReadStatus::kIoError, error, std::string("fstat: ") + std::strerror(errno));
  if (!S_ISREG(st.st_mode)) return fail(TelemetryReadStatus::kNotAPage, error, "telemetry page is not a regular file");
  if (st.st_size < off_t(kPageSize))
    return fail(TelemetryReadStatus::kNotAPage, error,
                "telemetry page file holds " + std::to_string(st.st_size) + " bytes, fewer than 8704");
  return TelemetryReadStatus::kOk;
}

// kOk when exactly size bytes were read at offset.
TelemetryReadStatus read_exact(int fd, void* buffer, size_t size, off_t offset, std::string* error) {
  const ssize_t n = pread_full(fd, buffer, size, offset);
  if (n < 0) return fail(TelemetryReadStatus::kIoError, error, std::string("pread: ") + std::strerror(errno));
  if (size_t(n) < size) return fail(TelemetryReadStatus::kNotAPage, error, "telemetry page file was cut short while being read");
  return TelemetryReadStatus::kOk;
}

}  // namespace

TelemetryReadStatus copy_telemetry_page(std::span<const uint8_t> bytes, TelemetryRead& out, std::string* error) {
  if (bytes.size() < kPageSize)
    return fail(TelemetryReadStatus::kNotAPage, error,
                "telemetry page holds " + std::to_string(bytes.size()) + " bytes, fewer than 8704");
  TelemetryPageHeader header;
  std::memcpy(&header, bytes.data(), sizeof header);
  if (const TelemetryReadStatus s = check_header(header, error); s != TelemetryReadStatus::kOk) return s;
  if (header.sequence == 0) return fail(TelemetryReadStatus::kNoSnapshot, error, "nothing published yet");
  if (header.sequence & 1u) return fail(TelemetryReadStatus::kBusy, error, "a snapshot is being written");
  std::memcpy(static_cast<void*>(&out.snapshot), bytes.data() + TelemetryPage::kSnapshotOffset, sizeof out.snapshot);
  out.snapshot.make_safe();
  out.sequence = header.sequence;
  return TelemetryReadStatus::kOk;
}

TelemetryReadStatus read_telemetry_page(int fd, TelemetryRead& out, const TelemetryReadOptions& options,
                                        std::string* error) {
  out.attempts = 0;
  if (fd < 0) return fail(TelemetryReadStatus::kNotOpen, error, "telemetry page is not open");
  const uint32_t tries = options.max_attempts == 0 ? 1 : options.max_attempts;
  alignas(TelemetryPage) uint8_t page[kPageSize];
  for (uint32_t attempt = 1; attempt <= tries; ++attempt) {
    out.attempts = attempt;
    if (attempt > 1) {
      if (options.pause)
        options.pause(attempt - 1);
      else
        spin_pause();
    }
    if (const auto s = check_file(fd, error); s != TelemetryReadStatus::kOk) return s;

    TelemetryPageHeader before;
    if (const auto s = read_exact(fd, &before, sizeof before, 0, error); s != TelemetryReadStatus::kOk) return s;
    if (const auto s = check_header(before, error); s != TelemetryReadStatus::kOk) return s;
    if (before.sequence == 0) return fail(TelemetryReadStatus::kNoSnapshot, error, "nothing published yet");
    if (before.sequence & 1u) continue;

    // The acquire fences order every load this thread made before them, the kernel's loads for
    // the previous pread included, before the loads of the next pread.
    std::atomic_thread_fence(std::memory_order_acquire);
    if (const auto s = read_exact(fd, page, kPageSize, 0, error); s != TelemetryReadStatus::kOk) return s;
    std::atomic_thread_fence(std::memory_order_acquire);
    uint32_t after = 0;
    if (const auto s = read_exact(fd, &after, sizeof after, TelemetryPage::kSequenceOffset, error);
        s != TelemetryReadStatus::kOk)
      return s;
    uint32_t copied = 0;
    std::memcpy(&copied, page + TelemetryPage::kSequenceOffset, sizeof copied);
    if (after != before.sequence || copied != before.sequence) continue;

    if (const auto s = check_file(fd, error); s != TelemetryReadStatus::kOk) return s;
    return copy_telemetry_page(std::span<const uint8_t>(page, kPageSize), out, error);
  }
  return fail(TelemetryReadStatus::kBusy, error,
              "telemetry page sequence stayed odd or kept changing for " + std::to_string(tries) + " tries");
}

}  // namespace kel::driver
