#pragma once
#include <cstddef>

#include "driver/bridge/i_ptp_console.h"

namespace kel {

// Severity of an alarm line.
enum class PtpAlarmLevel { kInfo, kWarn, kError };

// Formats "[network] INFO: " (or WARN, ERROR) + text + value as printf "%g" + " ns" into out
// (cut to capacity, always terminated); returns the length written.
size_t format_ptp_alarm_line(PtpAlarmLevel level, const char* text, double value, char* out, size_t capacity);

// The console alarms of the PTP servo. Each alarm is a state compared with its condition after
// every servo update; a change writes one line (rising: WARN or ERROR to the error stream;
// falling: INFO to the output stream, except the lock line, whose INFO is the rising side).
class PtpAlarms {
 public:
  static constexpr double kJitterHighNs = 500.0;
  static constexpr double kJitterCriticalNs = 2000.0;
  static constexpr double kOffsetLargeNs = 500.0;
  static constexpr double kOffsetCriticalNs = 2000.0;

  // Compares the alarms with the servo's filtered offset, jitter and lock after an update and
  // writes a line for each one that changed, in the order lock, high jitter, critical jitter,
  // large offset, critical offset.
  void update(double filtered, double jitter, bool locked, IPtpConsole& console);

  bool logged_lock() const { return logged_lock_; }
  bool jitter_high() const { return jitter_high_; }
  bool jitter_critical() const { return jitter_critical_; }
  bool offset_large() const { return offset_large_; }
  bool offset_critical() const { return offset_critical_; }

 private:
  bool logged_lock_ = false;
  bool jitter_high_ = false;
  bool jitter_critical_ = false;
  bool offset_large_ = false;
  bool offset_critical_ = false;
};

}  // namespace kel
