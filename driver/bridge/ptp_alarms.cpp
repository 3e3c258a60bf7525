/*
 * Turns the servo's figures into console lines, but only on a change. Each update compares a
 * condition with the state stored by the previous one; a difference writes one line and stores the
 * new state, so a lasting condition stays silent. Since the states start false, a first update
 * that is unlocked and within the limits writes nothing.
 */
#include "driver/bridge/ptp_alarms.h"

#include <cmath>
#include <cstdio>
#include <string_view>

namespace kel {
namespace {

constexpr size_t kLineCapacity = 256;

void emit(IPtpConsole& console, PtpAlarmLevel level, const char* text, double value) {
  char line[kLineCapacity];
  const size_t n = format_ptp_alarm_line(level, text, value, line, sizeof line);
  // The view points into the stack buffer above, so it is valid only for the duration of the
  // console call.
  if (level == PtpAlarmLevel::kInfo) {
    console.out(std::string_view(line, n));
  } else {
    console.err(std::string_view(line, n));
  }
}

// Writes the line for an alarm whose condition may have changed and stores the condition.
void check(bool& state, bool condition, IPtpConsole& console, PtpAlarmLevel rising_level, const char* rising_text,
           const char* falling_text, double value) {
  if (state == condition) return;
  if (condition) {
    emit(console, rising_level, rising_text, value);
  } else {
    emit(console, PtpAlarmLevel::kInfo, falling_text, value);
  }
  state = condition;
}

}  // namespace

size_t format_ptp_alarm_line(PtpAlarmLevel level, const char* text, double value, char* out, size_t capacity) {
  if (out == nullptr || capacity == 0) return 0;
  const char* tag = level == PtpAlarmLevel::kInfo ? "INFO" : level == PtpAlarmLevel::kWarn ? "WARN" : "ERROR";
  const int n = std::snprintf(out, capacity, "[network] %s: %s%g ns", tag, text, value);
  if (n < 0) {
    out[0] = '\0';
    return 0;
  }
  // snprintf returns the length the whole line would need: a 40-character line with capacity 16
  // returns 40 but stores 15, so 15 is reported.
  return size_t(n) < capacity ? size_t(n) : capacity - 1;
}

void PtpAlarms::update(double filtered, double jitter, bool locked, IPtpConsole& console) {
  if (locked != logged_lock_) {
    if (locked) {
      emit(console, PtpAlarmLevel::kInfo, "PTP clock locked. Offset: ", filtered);
    } else {
      emit(console, PtpAlarmLevel::kError, "PTP clock lock lost! Offset: ", filtered);
    }
    logged_lock_ = locked;
  }
  // The two jitter bands do not overlap: 2000 still counts as high, while 2500 is critical and not
  // high.
  check(jitter_high_, jitter > kJitterHighNs && jitter <= kJitterCriticalNs, console, PtpAlarmLevel::kWarn,
        "High PTP clock jitter detected: ", "PTP clock jitter returned to normal: ", jitter);
  check(jitter_critical_, jitter > kJitterCriticalNs, console, PtpAlarmLevel::kError,
        "Critical PTP clock jitter detected: ", "PTP clock jitter dropped below critical: ", jitter);
  // The limits apply to the size of the offset, so -700 counts as 700, while the line keeps the
  // sign.
  const double magnitude = std::fabs(filtered);
  // Losing the lock also ends this alarm, whatever the offset is.
  check(offset_large_, magnitude > kOffsetLargeNs && magnitude <= kOffsetCriticalNs && locked, console,
        PtpAlarmLevel::kWarn, "Large PTP phase offset detected: ", "PTP phase offset returned to normal: ", filtered);
  // Not gated by the lock: an estimate this far off can only be seen while unlocked.
  check(offset_critical_, magnitude > kOffsetCriticalNs, console, PtpAlarmLevel::kError,
        "Critical PTP phase offset detected: ", "PTP phase offset dropped below critical: ", filtered);
}

}  // namespace kel
