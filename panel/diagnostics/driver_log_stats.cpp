/*
 * Extracts counters from a driver log that may arrive in pieces of any size. The parser keeps an
 * unfinished line until its newline comes, counts the non-empty lines, and applies the rules only
 * to lines that hold one of the known marks. Pieces must be fed in log order, and finish must
 * follow the last one, since it takes in a final line without a newline. The helpers that search
 * for a key and read the number after it are shared by the rules, and a separate function reads a
 * byte range of a log file.
 */
#include "panel/diagnostics/driver_log_stats.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>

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
  // The size test lets a line shorter than the key fail without a search.
  return key.size() <= line.size() && memmem(line.data(), line.size(), key.data(), key.size()) != nullptr;
}

// The first matching mark decides and the rest are not tried, except for the last two. Event and
// IO counts add up, while drops, skips and shortfalls take the value of the latest line that has
// one.
void apply_rules(std::string_view line, DriverLogStats& s) {
  if (contains(line, kEventMark)) {
    if (contains(line, "kind=input_underrun")) {
      ++s.input_underrun_events;
      uint64_t frames = 0;
      // The event is counted even when its value cannot be read; only the frame sum then stays
      // unchanged.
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
  // There is no return between these two, because one line may hold both the skips and the
  // shortfalls.
  if (find_key_u64(line, kSkipsMark, &value)) s.coreaudio_skips = value;
  if (find_key_u64(line, kShortfallsMark, &value)) s.shortfalls = value;
}

// Non-empty lines among those that end with a newline in text.
uint64_t count_terminated_lines(const char* p, size_t n, char before) {
  uint64_t newlines = 0;
  uint64_t empty = 0;
  char previous = before;
  for (size_t i = 0; i < n; ++i) {
    const bool nl = p[i] == '\n';
    newlines += nl;
    empty += nl & (previous == '\n');
    previous = p[i];
  }
  return newlines - empty;
}

// The position of key in text at or after from (glibc's memmem skips far faster than a search that
// stops on every byte equal to the key's first one); npos when absent.
size_t find_from(std::string_view text, std::string_view key, size_t from) {
  if (from >= text.size()) return std::string_view::npos;
  const void* at = memmem(text.data() + from, text.size() - from, key.data(), key.size());
  return at ? static_cast<size_t>(static_cast<const char*>(at) - text.data()) : std::string_view::npos;
}

}  // namespace

// The range includes first and excludes end, and is cut to the file's current size. A file that
// cannot be opened, is a link or is not regular gives an empty text; a read that fails midway
// gives the bytes read so far.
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
        // pread takes its offset explicitly, so after a short read the next one continues at first
        // + got.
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
  // The number must follow the key directly; a space or sign there means not found, and a later
  // occurrence of the key is not tried.
  if (i >= line.size() || line[i] < '0' || line[i] > '9') return false;
  uint64_t value = 0;
  for (; i < line.size() && line[i] >= '0' && line[i] <= '9'; ++i) {
    const uint64_t digit = static_cast<uint64_t>(line[i] - '0');
    // Digits that would overflow are dropped and the call still succeeds: 18446744073709551616
    // gives 1844674407370955161.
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
  // No number after the key, or one out of double's range, counts as not found, so the caller must
  // look at found and not at the returned 0.
  if (end == copy.c_str() || errno == ERANGE) return 0;
  *found = true;
  return value;
}

void DriverLogStatsParser::parse_lines(std::string_view text) {
  // Walk from one marked line to the next: each mark is searched over the whole text once, so
  // lines without a mark cost only the newline count.
  std::array<size_t, kMarks.size()> next{};
  for (size_t m = 0; m < kMarks.size(); ++m) next[m] = find_from(text, kMarks[m], 0);
  while (true) {
    // The smallest position is the next marked line in the text; npos is the largest size_t, so it
    // comes out only when no mark is left.
    const size_t hit = *std::min_element(next.begin(), next.end());
    if (hit == std::string_view::npos) break;
    // At position 0, hit - 1 would wrap around and rfind would search the whole text from its end.
    const size_t newline_before = hit == 0 ? std::string_view::npos : text.rfind('\n', hit - 1);
    const size_t begin = newline_before == std::string_view::npos ? 0 : newline_before + 1;
    const void* nl = std::memchr(text.data() + hit, '\n', text.size() - hit);
    const size_t newline_after = nl ? static_cast<size_t>(static_cast<const char*>(nl) - text.data()) : std::string_view::npos;
    const size_t end = newline_after == std::string_view::npos ? text.size() : newline_after;
    apply_rules(text.substr(begin, end - begin), stats_);
    // Only marks that lie before this line's end move on. A line with two marks is therefore
    // handed to the rules once, and marks found further on are not searched for again.
    for (size_t m = 0; m < kMarks.size(); ++m)
      if (next[m] != std::string_view::npos && next[m] < end) next[m] = find_from(text, kMarks[m], end);
  }
}

// Lines reach the rules only when complete, because a mark or number could be split between two
// pieces. Feeding "ab" and then "c\nde" handles "abc" and keeps "de" for later.
void DriverLogStatsParser::feed(std::string_view piece) {
  if (piece.empty()) return;
  const size_t last_newline = piece.rfind('\n');
  // A piece without a newline only lengthens the pending line, which has no size limit here.
  if (last_newline == std::string_view::npos) {
    carry_.append(piece);
    return;
  }
  const std::string_view whole = piece.substr(0, last_newline + 1);
  if (!carry_.empty()) {
    // The carried line ends at the first newline of this piece.
    const size_t first_newline = piece.find('\n');
    carry_.append(piece.substr(0, first_newline + 1));
    // The pending text starts at the beginning of a line, so '\n' is the right character before
    // it; the same holds for the other two counts.
    stats_.log_lines += count_terminated_lines(carry_.data(), carry_.size(), '\n');
    parse_lines(std::string_view(carry_).substr(0, carry_.size() - 1));
    carry_.clear();
    // When the piece has a single newline this rest is empty, and both calls below do nothing.
    const std::string_view rest = whole.substr(first_newline + 1);
    stats_.log_lines += count_terminated_lines(rest.data(), rest.size(), '\n');
    parse_lines(rest);
  } else {
    stats_.log_lines += count_terminated_lines(whole.data(), whole.size(), '\n');
    parse_lines(whole);
  }
  carry_.assign(piece.substr(last_newline + 1));
}

// The pending line is counted here although no newline ended it. It is then cleared, so a second
// call does not count it twice.
const DriverLogStats& DriverLogStatsParser::finish() {
  if (!carry_.empty()) {
    ++stats_.log_lines;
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
