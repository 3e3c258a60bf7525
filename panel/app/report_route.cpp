/*
 * Collects the arguments for a report bundle, runs the configured bundle hook on them and turns
 * its result into JSON. Measurement and self-test reports come from one folder, while the panel
 * state travels in a temporary file that exists only around the hook call. A source hook that is
 * not set adds no arguments and does not stop the report.
 */
#include "panel/app/report_route.h"

#include <unistd.h>

#include "observation/measurement_report.h"
#include "observation/selftest_report_writer.h"
#include "common/text/json_escape.h"
#include "panel/sources/panel_error_json.h"
#include "platform/fd_write.h"
#include "platform/user_temp_file.h"

namespace kel::driver {
namespace {

constexpr size_t kReportsPerKind = 3;

// Writes text to a new private file in the user's temporary folder; its path, or empty.
std::string write_state_file(const std::string& text) {
  std::string path, error;
  const int fd = platform::create_user_temp_file("kelvane-audio-panel-state-", ".json", &path, &error);
  if (fd < 0) return {};
  bool ok = platform::write_all(fd, text.data(), text.size());
  // Close stands first in the expression so that the descriptor is released even after a failed
  // write; a failed close also discards the file.
  ok = ::close(fd) == 0 && ok;
  if (!ok) {
    ::unlink(path.c_str());
    return {};
  }
  return path;
}

}  // namespace

std::vector<std::string> report_bundle_arguments(const std::vector<std::string>& box_ips,
                                                 const std::vector<std::string>& measurements,
                                                 const std::vector<std::string>& selftests,
                                                 const std::string& state_path) {
  std::vector<std::string> args;
  // The flag is repeated for each value: boxes A and B give --box A --box B.
  for (const std::string& ip : box_ips) args.insert(args.end(), {"--box", ip});
  for (const std::string& m : measurements) args.insert(args.end(), {"--measurement", m});
  for (const std::string& s : selftests) args.insert(args.end(), {"--measurement", s});
  if (!state_path.empty()) args.insert(args.end(), {"--panel-state", state_path});
  return args;
}

std::string panel_report(const MiniServerConfig& config, const ReportSources& sources) {
  if (!config.cli_bundle) return panel_error_json("report_failed", "no report runner");
  const std::string dir = config.report_dir.empty() ? measurements_dir() : config.report_dir;
  std::vector<std::string> measurements, selftests;
  // Without a folder both report lists stay empty and the bundle is still made.
  if (!dir.empty()) {
    if (sources.measurement_reports) measurements = sources.measurement_reports(dir, kReportsPerKind);
    selftests = selftest::list_selftest_reports(dir, kReportsPerKind);
  }
  const std::string state = sources.panel_state ? sources.panel_state() : std::string();
  // If the state file cannot be written, its path is empty and the bundle simply goes without
  // --panel-state.
  const std::string state_path = state.empty() ? std::string() : write_state_file(state);
  const auto [ok, text] = config.cli_bundle(
      report_bundle_arguments(sources.box_ips ? sources.box_ips() : std::vector<std::string>{}, measurements,
                              selftests, state_path));
  // Removed before the result is looked at, so a failed bundle leaves no state file behind either.
  if (!state_path.empty()) ::unlink(state_path.c_str());
  if (!ok) return panel_error_json("report_failed", text);
  // The hook's text is the bundle's path on success and the error detail on failure.
  return "{\"ok\":true,\"path\":\"" + escape_json(text) + "\"}";
}

}  // namespace kel::driver
