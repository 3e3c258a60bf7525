#include "observation/driver_log_stats.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace kel::driver::measure {
namespace {

constexpr std::string_view kEventMark = "[Event]";
constexpr std::string_view kTxDropsMark = "[TxDrops]";
constexpr std::string_view kStartIoMark = "StartIO: client=";
constexpr std::string_view kStopIoMark = "StopIO: client=";
constexpr std::string_view kRxPauseMark = "паузы приёма, распределение";
constexpr std::string_view kSkipsMark = "пропуски CoreAudio ";
constexpr std::string_view kShortfallsMark = "недоборы ";
// Every line the rules look at holds one of these; other lines only count.
constexpr std::array<std::string_view, 7> kMarks = {kEventMark,   kTxDropsMark, kStartIoMark,   kStopIoMark,
                                                    kRxPauseMark, kSkipsMark,   kShortfallsMark};

bool contains(std::string_view line, std::string_view key) {
  return key.size() <= line.size() && memmem(line.data(), line.size(), key.data(), key.size()) != nullptr;
}

void apply_rules(std::string_view line, DriverLogStats& s) {
  if (contains(line, kEventMark)) {
    if (contains(line, "kind=input_underrun")) {
      ++s.input_underrun_events;
      uint64_t frames = 0;
      if (find_key_u64(line, "value=", &frames)) s.input_underrun_frames += frames;
    } else if (contains(line, "kind=rebase")) {
      ++s.rebase_events;
    } else if (contains(line, "kind=rx_pause")) {
      ++s.rx_pause_events;
    } else if (contains(line, "kind=tx_pause")) {
      ++s.tx_pause_events;
    } else if (contains(line, "kind=trim")) {
      ++s.trim_events;
    } else if (contains(line, "kind=margin_growth")) {
      ++s.margin_growth_events;
    }
    return;
  }
  uint64_t value = 0;
  if (contains(line, kTxDropsMark)) {
    if (find_key_u64(line, "slice_drops=", &value)) s.tx_slice_drops = value;
    return;
  }
  if (contains(line, kStartIoMark)) {
    ++s.start_io;
    if (find_key_u64(line, "buf=", &value)) s.last_io_frames = static_cast<uint32_t>(value);
    return;
  }
  if (contains(line, kStopIoMark)) {
    ++s.stop_io;
    return;
  }
  if (contains(line, kRxPauseMark)) {
    bool found = false;
    const double worst = find_key_double(line, "макс ", &found);
    if (found) s.worst_rx_pause_ms = std::max(s.worst_rx_pause_ms, worst);
    return;
  }
  if (find_key_u64(line, kSkipsMark, &value)) s.coreaudio_skips = value;
  if (find_key_u64(line, kShortfallsMark, &value)) s.shortfalls = value;
}

// The position of key in text at or after from (glibc's memmem skips far faster than a search that
// stops on every byte equal to the key's first one); npos when absent.
size_t find_from(std::string_view text, std::string_view key, size_t from) {
  if (from >= text.size()) return std::string_view::npos;
  const void* at = memmem(text.data() + from, text.size() - from, key.data(), key.size());
  return at ? static_cast<size_t>(static_cast<const char*>(at) - text.data()) : std::string_view::npos;
}

}  // namespace

std::string read_file_range(const std::string& path, uint64_t first, uint64_t end) {
  if (first >= end) return {};
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return {};
  std::string out;
  struct stat st {};
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
    const uint64_t size = static_cast<uint64_t>(st.st_size);
    const uint64_t stop = std::min(end, size);
    if (first < stop) {
      out.resize(static_cast<size_t>(stop - first));
      size_t got = 0;
      while (got < out.size()) {
        const ssize_t n = ::pread(fd, out.data() + got, out.size() - got, static_cast<off_t>(first + got));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        got += static_cast<size_t>(n);
      }
      out.resize(got);
    }
  }
  ::close(fd);
  return out;
}

bool find_key_u64(std::string_view line, std::string_view key, uint64_t* out) {
  const size_t at = line.find(key);
  if (at == std::string_view::npos) return false;
  size_t i = at + key.size();
  if (i >= line.size() || line[i] < '0' || line[i] > '9') return false;
  uint64_t value = 0;
  for (; i < line.size() && line[i] >= '0' && line[i] <= '9'; ++i) {
    const uint64_t digit = static_cast<uint64_t>(line[i] - '0');
    if (value > (UINT64_MAX - digit) / 10) break;
    value = value * 10 + digit;
  }
  *out = value;
  return true;
}

double find_key_double(std::string_view line, std::string_view key, bool* found) {
  *found = false;
  const size_t at = line.find(key);
  if (at == std::string_view::npos) return 0;
  // strtod needs a terminated text; a number is never longer than this.
  const std::string_view rest = line.substr(at + key.size(), 512);
  const std::string copy(rest);
  char* end = nullptr;
  errno = 0;
  const double value = std::strtod(copy.c_str(), &end);
  if (end == copy.c_str() || errno == ERANGE) return 0;
  *found = true;
  return value;
}

namespace {

// Applies the rules to the line that holds position at.
size_t apply_rules_at(std::string_view text, size_t at, DriverLogStats& s) {
  const size_t newline_before = at == 0 ? std::string_view::npos : text.rfind('\n', at - 1);
  const size_t begin = newline_before == std::string_view::npos ? 0 : newline_before + 1;
  const void* nl = std::memchr(text.data() + at, '\n', text.size() - at);
  const size_t end = nl ? static_cast<size_t>(static_cast<const char*>(nl) - text.data()) : text.size();
  apply_rules(text.substr(begin, end - begin), s);
  return end;
}

// True when one of the marks starts at position at.
bool mark_at(std::string_view text, size_t at) {
  for (const std::string_view mark : kMarks)
    if (at + mark.size() <= text.size() && std::memcmp(text.data() + at, mark.data(), mark.size()) == 0) return true;
  return false;
}

// Non-empty lines and marked lines of text (whole lines from a line start), one mark at a time
// over the whole text.
void scan_portable(std::string_view text, DriverLogStats& s) {
  uint64_t newlines = 0;
  uint64_t empty = 0;
  char previous = '\n';
  for (const char c : text) {
    const bool is_nl = c == '\n';
    newlines += is_nl;
    empty += is_nl & (previous == '\n');
    previous = c;
  }
  s.log_lines += newlines - empty;
  std::array<size_t, kMarks.size()> next{};
  for (size_t m = 0; m < kMarks.size(); ++m) next[m] = find_from(text, kMarks[m], 0);
  while (true) {
    const size_t hit = *std::min_element(next.begin(), next.end());
    if (hit == std::string_view::npos) break;
    const size_t end = apply_rules_at(text, hit, s);
    for (size_t m = 0; m < kMarks.size(); ++m)
      if (next[m] != std::string_view::npos && next[m] < end) next[m] = find_from(text, kMarks[m], end);
  }
}

#if defined(__x86_64__)
// The same in one pass, 32 bytes at a time: newlines and pairs of newlines are counted, and a
// position is looked at only where the first two bytes of some mark stand.
__attribute__((target("avx2,popcnt"))) void scan_avx2(std::string_view text, DriverLogStats& s) {
  const char* p = text.data();
  const size_t n = text.size();
  const __m256i newline = _mm256_set1_epi8('\n');
  // First two bytes of the marks: "[E", "[T", "St" (StartIO and StopIO), "п" (D0 BF) and "н" (D0 BD).
  const __m256i a0 = _mm256_set1_epi8('['), b0 = _mm256_set1_epi8('E'), b1 = _mm256_set1_epi8('T');
  const __m256i a2 = _mm256_set1_epi8('S'), b2 = _mm256_set1_epi8('t');
  const __m256i a3 = _mm256_set1_epi8(static_cast<char>(0xD0)), b3 = _mm256_set1_epi8(static_cast<char>(0xBF)),
                b4 = _mm256_set1_epi8(static_cast<char>(0xBD));
  uint64_t newlines = 0;
  uint64_t pairs = 0;
  size_t skip_until = 0;  // positions before this lie in a line already judged
  size_t i = 0;
  for (; i + 33 <= n; i += 32) {
    const __m256i x = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + i));
    const __m256i y = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + i + 1));
    const __m256i nx = _mm256_cmpeq_epi8(x, newline);
    const __m256i ny = _mm256_cmpeq_epi8(y, newline);
    newlines += static_cast<uint64_t>(__builtin_popcount(static_cast<uint32_t>(_mm256_movemask_epi8(nx))));
    pairs += static_cast<uint64_t>(
        __builtin_popcount(static_cast<uint32_t>(_mm256_movemask_epi8(_mm256_and_si256(nx, ny)))));
    const __m256i bracket = _mm256_cmpeq_epi8(x, a0);
    const __m256i cyrillic = _mm256_cmpeq_epi8(x, a3);
    const __m256i hit = _mm256_or_si256(
        _mm256_or_si256(_mm256_and_si256(bracket, _mm256_or_si256(_mm256_cmpeq_epi8(y, b0), _mm256_cmpeq_epi8(y, b1))),
                        _mm256_and_si256(_mm256_cmpeq_epi8(x, a2), _mm256_cmpeq_epi8(y, b2))),
        _mm256_and_si256(cyrillic, _mm256_or_si256(_mm256_cmpeq_epi8(y, b3), _mm256_cmpeq_epi8(y, b4))));
    uint32_t mask = static_cast<uint32_t>(_mm256_movemask_epi8(hit));
    while (mask != 0) {
      const size_t at = i + static_cast<size_t>(__builtin_ctz(mask));
      mask &= mask - 1;
      if (at < skip_until || !mark_at(text, at)) continue;
      skip_until = apply_rules_at(text, at, s);
    }
  }
  // The rest, byte by byte; a pair that straddles the last block counts here.
  for (; i < n; ++i) {
    if (p[i] == '\n') {
      ++newlines;
      if (i + 1 < n && p[i + 1] == '\n') ++pairs;
    }
    if (i >= skip_until && mark_at(text, i)) skip_until = apply_rules_at(text, i, s);
  }
  const uint64_t empty = pairs + (n > 0 && p[0] == '\n' ? 1 : 0);
  s.log_lines += newlines - empty;
}
#endif

}  // namespace

void DriverLogStatsParser::parse_lines(std::string_view text) {
#if defined(__x86_64__)
  static const bool has_avx2 = __builtin_cpu_supports("avx2") && __builtin_cpu_supports("popcnt");
  if (has_avx2) return scan_avx2(text, stats_);
#endif
  scan_portable(text, stats_);
}

void DriverLogStatsParser::feed(std::string_view piece) {
  if (piece.empty()) return;
  const size_t last_newline = piece.rfind('\n');
  if (last_newline == std::string_view::npos) {
    carry_.append(piece);
    return;
  }
  const std::string_view whole = piece.substr(0, last_newline + 1);
  if (!carry_.empty()) {
    // The carried line ends at the first newline of this piece.
    const size_t first_newline = piece.find('\n');
    carry_.append(piece.substr(0, first_newline + 1));
    parse_lines(carry_);
    carry_.clear();
    parse_lines(whole.substr(first_newline + 1));
  } else {
    parse_lines(whole);
  }
  carry_.assign(piece.substr(last_newline + 1));
}

const DriverLogStats& DriverLogStatsParser::finish() {
  if (!carry_.empty()) {
    // The last line has no newline: terminate it for the count.
    carry_.push_back('\n');
    parse_lines(carry_);
    carry_.clear();
  }
  return stats_;
}

DriverLogStats parse_driver_log_stats(std::string_view text) {
  DriverLogStatsParser parser;
  parser.feed(text);
  return parser.finish();
}

}  // namespace kel::driver::measure
