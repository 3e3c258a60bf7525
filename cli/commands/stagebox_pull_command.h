#pragma once
// stagebox-pull [IP]: fetches one box's report from /api/v1/logs and files it in the report store.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <ostream>
#include <string>

#include "cli/commands/driver_command_client.h"
#include "cli/commands/stagebox_report_store.h"

namespace kel::cli {

inline constexpr size_t kStageboxReportMaxBytes = 64u * 1024 * 1024;

// The box address of the telemetry page at its usual path; empty when the page cannot be read.
std::string telemetry_page_stagebox_ip();

struct StageboxPullSettings {
  std::chrono::milliseconds receive_timeout{3000};  // each wait for data
  std::chrono::milliseconds deadline{30000};        // the whole exchange
  std::string store_root;                           // empty: the default store root
  size_t max_bytes = kStageboxReportMaxBytes;       // an answer above this is cut and not stored
  ReportStoreQuota quota;                           // what the store may hold
  // The stagebox address that the telemetry page names; empty when there is none.
  std::function<std::string()> page_stagebox_ip = telemetry_page_stagebox_ip;
};

// Runs stagebox-pull for argv (argv[1] is the command word); returns the exit status (0 when the
// report was stored, 1 on every failure, each with its message on err).
int run_stagebox_pull(int argc, const char* const* argv, std::ostream& out, std::ostream& err,
                      const DriverCommandSender& send, const StageboxPullSettings& settings = {});

}  // namespace kel::cli
