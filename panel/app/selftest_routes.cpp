/*
 * Connects the panel's self-test requests to a runner: it picks the configured or the process-wide
 * one, starts it, asks it to stop and renders its state as JSON. The default runner gets box
 * targets and the mixer snapshot through callbacks, while its log path and report folder are fixed
 * when it is created. Status is built under the runner's mutex, whereas stopping only sets a flag.
 */
#include "panel/app/selftest_routes.h"

#include <mutex>

#include "common/net/up_interface_list.h"
#include "panel/app/box_registry.h"
#include "panel/app/job_status_text.h"
#include "observation/measurement_report.h"
#include "panel/diagnostics/mixer_server_snapshot.h"
#include "panel/diagnostics/selftest_preflight.h"
#include "observation/selftest_report_writer.h"
#include "observation/driver_log_locator.h"
#include "common/text/json_escape.h"
#include "panel/sources/panel_error_json.h"

namespace kel::driver {

std::shared_ptr<selftest::SelfTestRunner> panel_default_selftest() {
  // A function-local static is initialised once, on the first call, even when several threads
  // arrive together; later calls share that runner.
  static std::shared_ptr<selftest::SelfTestRunner> runner = [] {
    selftest::SelfTestConfig config;
    // Evaluated whenever the runner calls it, so boxes and interfaces that appear after the runner
    // was created are taken into account.
    config.box_targets = [] { return selftest::default_box_targets(panel_box_snapshot(), net::list_up_ipv4_interfaces()); };
    config.driver_log_path = find_driver_log();
    config.report_dir = measurements_dir();
    config.mixer_snapshot = []() -> std::optional<std::string> {
      std::string text = measure::mixer_server_snapshot();
      // An empty snapshot becomes nullopt, which lets the runner tell "no snapshot" from a text.
      if (text.empty()) return std::nullopt;
      return text;
    };
    return std::make_shared<selftest::SelfTestRunner>(std::move(config));
  }();
  return runner;
}

std::shared_ptr<selftest::SelfTestRunner> panel_selftest_runner(const MiniServerConfig& config) {
  return config.selftest_runner ? config.selftest_runner : panel_default_selftest();
}

std::string selftest_status_json(selftest::SelfTestRunner& runner) {
  // Held until the function returns, so fields changed under this lock cannot shift halfway
  // through the text.
  std::lock_guard<std::mutex> lock(runner.mutex);
  std::string out = std::string("{\"ok\":true,\"state\":\"") + job_state_word(runner.state) +
                    "\",\"stage\":" + json_quote(runner.stage) +
                    ",\"progress_pct\":" + std::to_string(runner.progress_pct) +
                    ",\"duration_ms\":" + one_decimal(runner.report.duration_ms) + ",\"verdict\":";
  const selftest::SelfTestVerdict& v = runner.verdict;
  // State 3 carries a verdict only if a code name was set; in other states, or without that name,
  // the verdict is null.
  if (runner.state == 2 || (runner.state == 3 && !v.code_name.empty())) {
    // The reported count adds the local errors to those of each box: 2 local errors and boxes with
    // 1 and 3 give 6.
    uint64_t prbs_errors = runner.report.prbs_bit_exact.local_errors;
    for (const selftest::PrbsLoopbackResult& b : runner.report.prbs_bit_exact.boxes) prbs_errors += b.errors;
    out += "{\"code\":" + json_quote(v.code_name) + ",\"suspect\":" + json_quote(v.suspect) +
           ",\"text\":" + json_quote(v.text) +
           ",\"host_max_us\":" + one_decimal(runner.report.host_audio_probe.jitter_max_us) +
           ",\"host_stalls\":" + std::to_string(runner.report.host_audio_probe.stalls_over_budget) +
           ",\"prbs_errors\":" + std::to_string(prbs_errors) +
           ",\"findings\":" + selftest::json_string_array(v.findings) + "}";
  } else {
    out += "null";
  }
  return out + ",\"path\":" + json_quote(runner.report_path) + "}";
}

PanelReply panel_selftest_start(selftest::SelfTestRunner& runner) {
  std::string error;
  if (runner.start(&error)) return {.body = "{\"ok\":true}"};
  // Only this refusal changes the HTTP status; the others answer 200 with the error in the body,
  // and a start error not named here is passed on as the detail of "bad_value".
  if (error == "audio_active") return panel_error_reply(409, "audio_active", "DAW");
  if (error == "busy") return panel_error_reply(200, "selftest_busy", "busy");
  return panel_error_reply(200, "bad_value", error);
}

std::string panel_selftest_stop(selftest::SelfTestRunner& runner) {
  // Returns at once, so the run may still be in progress when the caller gets the answer.
  runner.stop.store(true);
  return "{\"ok\":true}";
}

}  // namespace kel::driver
