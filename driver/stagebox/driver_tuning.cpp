/*
 * Turns the operator's tuning text into a DriverTuning and formats one as a summary line.
 * read_driver_tuning fetches the text and hands it to parse_driver_tuning, which splits it into
 * key and value pairs; apply_line then checks each value before it reaches a field. A bad line is
 * dropped without a report and the field keeps what it held, so one mistake doesn't cost the rest
 * of the file. No state survives between calls.
 */
#include "driver/stagebox/driver_tuning.h"

#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>

#include "common/fs/safe_file.h"
#include "platform/paths.h"

namespace kel::driver {
namespace {

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\r'; }

// A whole base-10 integer with an optional sign; false for anything else.
bool parse_whole_integer(std::string_view value, long* out) {
  char buffer[64];
  // strtol needs a terminated string and a string_view has no terminator, hence the copy. The
  // buffer leaves room for 63 characters; longer values are refused, not cut.
  if (value.empty() || value.size() >= sizeof buffer) return false;
  value.copy(buffer, value.size());
  buffer[value.size()] = '\0';
  errno = 0;
  char* end = nullptr;
  const long v = std::strtol(buffer, &end, 10);
  // Three refusals: no digits at all, something left after the number ("12x" stops at the x), and
  // a number too large for long, which strtol reports only through errno; that is why errno is
  // zeroed before the call.
  if (end == buffer || *end != '\0' || errno == ERANGE) return false;
  *out = v;
  return true;
}

template <class T>
void store_in_range(T& field, long value, long low, long high) {
  // An out-of-range value is ignored, not clamped: mtu=9001 leaves mtu at 0, or at the value an
  // earlier line gave it.
  if (value >= low && value <= high) field = T(value);
}

// Lines apply in file order, so the last valid line for a key wins.
void apply_line(DriverTuning& t, std::string_view key, std::string_view value) {
  if (key == "latency_mode") {
    if (value == "low") {
      t.latency_mode_low = 1;
      t.latency_mode_given = 1;
    } else if (value == "reserve") {
      t.latency_mode_low = 0;
      t.latency_mode_given = 1;
    }
    // Leaves before the integer parse, as this key takes words. Any other word changes neither
    // field, so latency_mode_given stays as it was.
    return;
  }
  long v = 0;
  if (!parse_whole_integer(value, &v)) return;
  if (key == "fw_margin_half_quanta")
    store_in_range(t.fw_margin_half_quanta, v, 1, 12);
  else if (key == "mac_margin_growth_half_quanta")
    store_in_range(t.mac_margin_growth_half_quanta, v, 1, 4);
  else if (key == "ring_gain_ppb_per_frame")
    store_in_range(t.ring_gain_ppb_per_frame, v, 1, 5000);
  else if (key == "ring_integral_ppb_per_frame_sec")
    store_in_range(t.ring_integral_ppb_per_frame_sec, v, 0, 1000);
  else if (key == "ring_max_integral_ppb")
    store_in_range(t.ring_max_integral_ppb, v, 0, 25000);
  else if (key == "ring_max_correction_ppb")
    store_in_range(t.ring_max_correction_ppb, v, 100, 25000);
  else if (key == "trim_headroom_frames")
    store_in_range(t.trim_headroom_frames, v, 0, 128);
  else if (key == "rate_hold_percent")
    store_in_range(t.rate_hold_percent, v, 0, 100);
  else if (key == "rate_min_window_ms")
    store_in_range(t.rate_min_window_ms, v, 0, 60000);
  else if (key == "grow_only_below_ms")
    store_in_range(t.grow_only_below_ms, v, 0, 100);
  else if (key == "mtu")
    store_in_range(t.mtu, v, 576, 9000);
}

// Appends a formatted item to out, cut at 255 bytes like every summary line.
template <class... Args>
void append(std::string& out, const char* format, Args... args) {
  char item[256];
  const int n = std::snprintf(item, sizeof item, format, args...);
  // snprintf returns the length the whole item needed, not what it wrote, so a cut item must be
  // appended as 255 bytes; using n there would read past the buffer.
  if (n > 0) out.append(item, size_t(n) < sizeof item ? size_t(n) : sizeof item - 1);
}

}  // namespace

std::string_view trim_blanks(std::string_view text) {
  size_t begin = 0;
  size_t end = text.size();
  while (begin < end && is_blank(text[begin])) ++begin;
  while (end > begin && is_blank(text[end - 1])) --end;
  return text.substr(begin, end - begin);
}

DriverTuning parse_driver_tuning(std::string_view text) {
  DriverTuning t;
  while (!text.empty()) {
    const size_t newline = text.find('\n');
    const std::string_view line = text.substr(0, newline);
    // Without a newline, the line above already took all the remaining text, and emptying text
    // ends the loop; a last line needs no newline.
    text = newline == std::string_view::npos ? std::string_view() : text.substr(newline + 1);
    // The first '=' splits the line, so "a=b=c" gives key "a" and value "b=c".
    const size_t equals = line.find('=');
    if (equals == std::string_view::npos) continue;
    const std::string_view key = trim_blanks(line.substr(0, equals));
    const std::string_view value = trim_blanks(line.substr(equals + 1));
    if (value.empty()) continue;
    apply_line(t, key, value);
  }
  return t;
}

std::string driver_tuning_path() { return platform::paths::tmp_file(kDriverTuningFileName); }

DriverTuning read_driver_tuning(const std::string& path, std::string* refused) {
  if (refused) refused->clear();
  std::string text;
  std::string why;
  // Anyone can put a file in the shared temporary folder: only the running user's or root's counts.
  if (fs::read_trusted_file(path, kDriverTuningMaxBytes, ::geteuid(), text, &why) != fs::ReadStatus::kOk) {
    if (refused) *refused = why;
    // Fresh defaults, so nothing from a refused read reaches the caller.
    return DriverTuning{};
  }
  return parse_driver_tuning(text);
}

std::string format_driver_tuning(const DriverTuning& t) {
  std::string out;
  append(out, "fw_margin_half_quanta=%u", t.fw_margin_half_quanta);
  if (t.latency_mode_given) append(out, " latency_mode=%s", t.latency_mode_low ? "low" : "reserve");
  // These literals repeat the defaults in DriverTuning and must change with them. One changed
  // value prints the whole group: a gain of 800 alone gives growth_half_quanta=1 ring_gain_ppb=800
  // ring_max_ppb=20000. Several labels here differ from the file's keys, so the parser doesn't
  // accept them.
  if (t.mac_margin_growth_half_quanta != 1 || t.ring_gain_ppb_per_frame != 500.0 ||
      t.ring_max_correction_ppb != 20000.0)
    append(out, " growth_half_quanta=%u ring_gain_ppb=%.0f ring_max_ppb=%.0f", t.mac_margin_growth_half_quanta,
           t.ring_gain_ppb_per_frame, t.ring_max_correction_ppb);
  if (t.rate_hold_percent != 100) append(out, " rate_hold_percent=%u", t.rate_hold_percent);
  if (t.trim_headroom_frames != 32) append(out, " trim_headroom_frames=%u", t.trim_headroom_frames);
  if (t.ring_integral_ppb_per_frame_sec != 25.0 || t.ring_max_integral_ppb != 15000.0)
    append(out, " ring_ki_ppb=%.0f ring_max_int_ppb=%.0f", t.ring_integral_ppb_per_frame_sec,
           t.ring_max_integral_ppb);
  if (t.rate_min_window_ms != 0) append(out, " rate_min_window_ms=%u", t.rate_min_window_ms);
  if (t.mtu != 0) append(out, " mtu=%u", t.mtu);
  append(out, " grow_only_below_ms=%u", t.grow_only_below_ms);
  return out;
}

}  // namespace kel::driver
