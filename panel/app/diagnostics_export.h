#pragma once
// The diagnostic bundle as the page asks for it: the command-line tool's "bundle" command run as a
// child process, and its one output line reduced to a success flag and a path or error text, both
// for the HTTP hooks and for the page's script callback.
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/process.h"
#include "platform/script_channel.h"

namespace kel::driver {

using BundleResult = std::pair<bool, std::string>;

constexpr std::chrono::seconds kBundleTimeLimit{120};

// Where kel-driver-cli is looked for: beside the executable, the build tree's ../cli/, /usr/local/bin.
std::vector<std::string> cli_tool_candidates(const std::string& executable_dir);
// True when path is a regular executable file owned by root or this user and not writable by
// group or others.
bool cli_tool_acceptable(const std::string& path);
// The first acceptable candidate; no value when none is.
std::optional<std::string> find_cli_tool(const std::vector<std::string>& candidates);

// Runs tool ("bundle" and the extra arguments) and reads its line: success with the bundle's path
// only for exit status 0 and a path; otherwise failure with the output (or a reason) as text.
BundleResult run_cli_bundle_task(const std::optional<std::string>& tool, const std::vector<std::string>& extra,
                                 std::chrono::milliseconds time_limit = kBundleTimeLimit);

// The page's reading of a finished run (success needs exit status 0); the tool missing or timed out
// is always a failure.
BundleResult page_bundle_result(const std::optional<std::string>& tool, const platform::ProcessResult& run);

// The script that hands ok and text to the page's window.onDiagnosticsResult.
std::string diagnostics_callback_script(bool ok, const std::string& text);

// A script message from the page (its body as JSON text): for {"cmd":"export_diagnostics"} runs the
// bundle on a detached thread and passes the callback script to evaluate; true when accepted.
// Anything else is ignored without an answer.
bool handle_native_script_message(const std::string& body, const std::optional<std::string>& tool,
                                  std::function<void(const std::string& script)> evaluate);

// Registers the page's "native" message handler on channel: each message goes to
// handle_native_script_message with the tool found from executable_dir, and its callback script is
// evaluated on the same channel, which the run keeps alive until it has answered.
void register_native_script_handler(const std::shared_ptr<platform::IScriptChannel>& channel,
                                    const std::string& executable_dir);

}  // namespace kel::driver
