#pragma once
#include <string_view>

namespace kel {

// Where the PTP engine's console lines go: standard output and standard error of the hosting
// process, or a test's capture. Each call writes one whole line (the newline is added).
class IPtpConsole {
 public:
  virtual ~IPtpConsole() = default;
  // Writes line and a newline to the output stream and flushes it.
  virtual void out(std::string_view line) = 0;
  // Writes line and a newline to the error stream and flushes it.
  virtual void err(std::string_view line) = 0;
};

}  // namespace kel
