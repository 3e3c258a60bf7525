/*
 * Measures what the log gained between two moments. The baseline records the file size and the
 * running totals found near its end, and the window later feeds the bytes from that offset on
 * through a DriverLogStatsParser. Event counts come straight from that slice, while the running
 * totals are differenced against the baseline. The baseline must be taken first, because an absent
 * one yields a zeroed window.
 */
#include "observation/driver_log_window.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <vector>

namespace kel::driver::measure {
namespace {

constexpr size_t kChunkBytes = size_t{4} << 20;

// The size of the regular file at path; no value when it is missing or not a regular file.
std::optional<uint64_t> regular_file_size(const std::string& path) {
  struct stat st {};
  // lstat does not follow a symbolic link, so a link is refused here just as O_NOFOLLOW refuses it
  // at the open below.
  if (path.empty() || ::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  return static_cast<uint64_t>(st.st_size);
}

}  // namespace

uint64_t running_total_growth(const std::optional<uint64_t>& start, const std::optional<uint64_t>& end) {
  if (!end) return 0;
  // A start of 120 and an end of 150 give 30; a start of 120 and an end of 7 give 7.
  if (start && *start <= *end) return *end - *start;
  return *end;
}

DriverLogBaseline take_driver_log_baseline(const std::string& path) {
  DriverLogBaseline baseline;
  const std::optional<uint64_t> size = regular_file_size(path);
  if (!size) return baseline;
  // A 300000-byte log is read from offset 37856, a shorter one than the limit from 0.
  const uint64_t from = *size > kDriverLogBaselineBytes ? *size - kDriverLogBaselineBytes : 0;
  const DriverLogStats stats = parse_driver_log_stats(read_file_range(path, from, *size));
  baseline.present = true;
  baseline.start_offset = *size;
  baseline.tx_slice_drops = stats.tx_slice_drops;
  baseline.coreaudio_skips = stats.coreaudio_skips;
  baseline.shortfalls = stats.shortfalls;
  baseline.last_io_frames = stats.last_io_frames;
  return baseline;
}

DriverLogWindow build_driver_log_window(const std::string& path, const DriverLogBaseline& baseline,
                                        uint64_t tail_max_bytes, std::string* slice_tail) {
  DriverLogWindow window;
  slice_tail->clear();
  if (!baseline.present) return window;
  // If the file is gone, the size equals the start offset, so the loop below reads nothing.
  const uint64_t size = regular_file_size(path).value_or(baseline.start_offset);
  const uint64_t first = size >= baseline.start_offset ? baseline.start_offset : 0;

  DriverLogStatsParser parser;
  // O_NONBLOCK keeps the open from hanging on a FIFO; fstat then checks the type of the file
  // actually opened.
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC);
  struct stat st {};
  if (fd >= 0 && ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
    // The fallback of 1 keeps the buffer from being empty when nothing was written.
    std::vector<char> chunk(static_cast<size_t>(std::min<uint64_t>(kChunkBytes, size > first ? size - first : 1)));
    uint64_t at = first;
    // The bound is the size taken above, so lines appended during the read stay out of this
    // window.
    while (at < size) {
      const size_t want = static_cast<size_t>(std::min<uint64_t>(chunk.size(), size - at));
      const ssize_t n = ::pread(fd, chunk.data(), want, static_cast<off_t>(at));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      const std::string_view piece(chunk.data(), static_cast<size_t>(n));
      parser.feed(piece);
      // Keep only the last tail_max_bytes of the slice.
      if (piece.size() >= tail_max_bytes) {
        slice_tail->assign(piece.substr(piece.size() - static_cast<size_t>(tail_max_bytes)));
      } else {
        slice_tail->append(piece);
        if (slice_tail->size() > tail_max_bytes) slice_tail->erase(0, slice_tail->size() - tail_max_bytes);
      }
      at += static_cast<uint64_t>(n);
    }
  }
  if (fd >= 0) ::close(fd);
  const DriverLogStats& stats = parser.finish();

  window.log_found = true;
  window.input_underrun_events = stats.input_underrun_events;
  window.input_underrun_frames = stats.input_underrun_frames;
  window.rebase_events = stats.rebase_events;
  window.rx_pause_events = stats.rx_pause_events;
  window.tx_pause_events = stats.tx_pause_events;
  window.trim_events = stats.trim_events;
  window.margin_growth_events = stats.margin_growth_events;
  window.tx_slice_drops = running_total_growth(baseline.tx_slice_drops, stats.tx_slice_drops);
  window.coreaudio_skips = running_total_growth(baseline.coreaudio_skips, stats.coreaudio_skips);
  window.shortfalls = running_total_growth(baseline.shortfalls, stats.shortfalls);
  window.start_io = stats.start_io;
  window.stop_io = stats.stop_io;
  // A slice without an IO size keeps the one known at the baseline.
  window.last_io_frames = stats.last_io_frames != 0 ? stats.last_io_frames : baseline.last_io_frames;
  window.worst_rx_pause_ms = stats.worst_rx_pause_ms;
  window.log_lines = stats.log_lines;
  return window;
}

}  // namespace kel::driver::measure
