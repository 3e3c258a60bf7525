#pragma once
// POST /api/panel/report: the command-line tool's "bundle" command with the discovered boxes, the
// newest measurement and self-test reports and the panel state, and its answer.
#include <cstddef>
#include <functional>
#include <string>
#include <vector>

#include "panel/app/mini_server_config.h"

namespace kel::driver {

// What the report route gathers besides the self-test reports.
struct ReportSources {
  std::function<std::vector<std::string>()> box_ips;  // the discovered boxes, in order
  // The newest measurement reports of a folder, newest first, at most n.
  std::function<std::vector<std::string>(const std::string& dir, size_t n)> measurement_reports;
  std::function<std::string()> panel_state;  // the panel state document; empty when none
};

// The bundle command's extra arguments: --box per box, --measurement per measurement and then per
// self-test report (3 newest of each), and --panel-state when state_path is not empty.
std::vector<std::string> report_bundle_arguments(const std::vector<std::string>& box_ips,
                                                 const std::vector<std::string>& measurements,
                                                 const std::vector<std::string>& selftests,
                                                 const std::string& state_path);

// Runs the report: writes the panel state to a private temporary file, calls the configuration's
// cli_bundle hook, removes the file, and answers {"ok":true,"path":...} or the error "report_failed".
std::string panel_report(const MiniServerConfig& config, const ReportSources& sources);

}  // namespace kel::driver
