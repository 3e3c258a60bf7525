#pragma once
#include "driver/bridge/i_ptp_console.h"

namespace kel {

// The process's standard output and standard error.
class StdioPtpConsole final : public IPtpConsole {
 public:
  void out(std::string_view line) override;
  void err(std::string_view line) override;
};

}  // namespace kel
