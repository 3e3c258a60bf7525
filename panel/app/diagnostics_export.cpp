/*
 * Finds the command-line tool, runs its "bundle" command and turns the output into a success flag
 * with a path or an error text. Two readers share the runner: run_cli_bundle_task searches the
 * output for a path, while page_bundle_result first reads it as one whole JSON object. For the
 * page, a script message starts a detached thread whose result goes back as a script evaluated on
 * the same channel.
 */
#include "panel/app/diagnostics_export.h"

#include <sys/stat.h>
#include <unistd.h>

#include <nlohmann/json.hpp>
#include <thread>

#include "platform/system_log.h"
#include "platform/utf8_sequence.h"

namespace kel::driver {
namespace {

constexpr char kNotFoundForPage[] = "kel-driver-cli not found in bundle or /usr/local/bin or /opt/homebrew/bin";

// Walks the text one sequence at a time. A zero prefix or one shorter than the full sequence
// fails, so output cut off in the middle of a character is rejected too.
bool valid_utf8(const std::string& text) {
  for (size_t at = 0; at < text.size();) {
    size_t full = 0;
    const size_t got = platform::utf8_sequence_prefix(text.data(), text.size(), at, &full);
    if (got == 0 || got != full) return false;
    at += full;
  }
  return true;
}

// Output that is not valid UTF-8 is dropped as a whole, and both readers then report "empty
// response". This also keeps invalid bytes out of the JSON built for the page.
std::string decoded(const platform::ProcessResult& run) { return valid_utf8(run.output) ? run.output : std::string(); }

std::string trimmed(const std::string& text) {
  const char* space = " \t\r\n\v\f";
  const size_t first = text.find_first_not_of(space);
  if (first == std::string::npos) return {};
  return text.substr(first, text.find_last_not_of(space) - first + 1);
}

platform::ProcessResult run_bundle(const std::string& tool, const std::vector<std::string>& extra,
                                   std::chrono::milliseconds time_limit) {
  std::vector<std::string> argv{tool, "bundle"};
  argv.insert(argv.end(), extra.begin(), extra.end());
  return platform::run_process(argv, time_limit);
}

// The text of a JSON member as the page shows it: strings as they are, other values serialised.
std::string member_text(const nlohmann::json& value) {
  // The replace handler keeps dump() from throwing on invalid UTF-8.
  return value.is_string() ? value.get<std::string>() : value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace

std::vector<std::string> cli_tool_candidates(const std::string& executable_dir) {
  std::vector<std::string> out;
  if (!executable_dir.empty()) {
    // Order matters, because find_cli_tool takes the first acceptable entry: a tool shipped beside
    // the panel wins over an installed one.
    out.push_back(executable_dir + "/kel-driver-cli");
    out.push_back(executable_dir + "/../cli/kel-driver-cli");
  }
  out.push_back("/usr/local/bin/kel-driver-cli");
  return out;
}

bool cli_tool_acceptable(const std::string& path) {
  struct stat st{};
  // stat() follows symbolic links, so type, owner and mode are those of the link's target.
  if (path.empty() || ::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  if (st.st_uid != 0 && st.st_uid != ::geteuid()) return false;
  // One write bit for group or others is enough to refuse: mode 0755 passes, 0775 does not.
  if (st.st_mode & (S_IWGRP | S_IWOTH)) return false;
  return ::access(path.c_str(), X_OK) == 0;
}

std::optional<std::string> find_cli_tool(const std::vector<std::string>& candidates) {
  for (const std::string& c : candidates)
    if (cli_tool_acceptable(c)) return c;
  return std::nullopt;
}

BundleResult run_cli_bundle_task(const std::optional<std::string>& tool, const std::vector<std::string>& extra,
                                 std::chrono::milliseconds time_limit) {
  if (!tool) return {false, "kel-driver-cli not found"};
  const platform::ProcessResult run = run_bundle(*tool, extra, time_limit);
  // A run that never started has no output or exit status worth reading, so its own error is
  // returned first.
  if (!run.started) return {false, run.error};
  if (run.timed_out) return {false, "kel-driver-cli timed out"};
  const std::string output = decoded(run);
  if (run.exit_status == 0) {
    // The tool's line is JSON when it escapes its path; else the path stands between the marker and
    // the next double quote.
    const size_t line_start = output.find("{\"ok\"");
    if (line_start != std::string::npos) {
      const size_t line_end = output.find('\n', line_start);
      // Only the text from the marker to the end of its line is parsed, so log lines around it do
      // no harm. With exceptions off, a bad line comes back as discarded and the plain search
      // below takes over.
      const nlohmann::json line = nlohmann::json::parse(
          output.substr(line_start, line_end == std::string::npos ? std::string::npos : line_end - line_start),
          nullptr, false);
      if (!line.is_discarded() && line.is_object()) {
        auto path = line.find("path");
        if (path != line.end() && path->is_string() && !path->get_ref<const std::string&>().empty())
          return {true, path->get<std::string>()};
      }
    }
    // For {"ok":true,"path":"/tmp/a\q.zip"} the parse fails, as \q is no JSON escape, and this
    // search returns /tmp/a\q.zip exactly as printed.
    const std::string marker = "\"path\":\"";
    const size_t at = output.find(marker);
    if (at != std::string::npos) {
      const size_t end = output.find('"', at + marker.size());
      if (end != std::string::npos) return {true, output.substr(at + marker.size(), end - at - marker.size())};
    }
  }
  // Reached on a non-zero exit status and also on status 0 without a usable path; the raw output
  // then serves as the error text.
  return {false, output.empty() ? "empty response" : output};
}

BundleResult page_bundle_result(const std::optional<std::string>& tool, const platform::ProcessResult& run) {
  // Tested before run, because handle_native_script_message passes a default-constructed result
  // when there is no tool.
  if (!tool) return {false, kNotFoundForPage};
  if (!run.started) return {false, run.error};
  if (run.timed_out) return {false, "kel-driver-cli timed out"};
  const std::string output = decoded(run);
  const nlohmann::json whole = nlohmann::json::parse(output, nullptr, false);
  if (!whole.is_discarded() && whole.is_object()) {
    auto ok_member = whole.find("ok");
    // The flag must be a JSON boolean and agree with the exit status.
    // {"ok":true,"path":"/tmp/a.zip"} with exit status 1 counts as a failure and, having no
    // "error" member, yields "unknown error".
    const bool ok = ok_member != whole.end() && ok_member->is_boolean() && ok_member->get<bool>() && run.exit_status == 0;
    auto path = whole.find("path");
    auto error = whole.find("error");
    if (ok && path != whole.end()) return {true, member_text(*path)};
    if (error != whole.end()) return {false, member_text(*error)};
    return {ok, ok ? "(saved, path unknown)" : "unknown error"};
  }
  const std::string text = trimmed(output);
  // Output that is not one JSON object, such as a log line followed by the result, is searched for
  // the exact text "ok":true without spaces. On success the whole trimmed text is returned, not
  // just the path.
  const bool ok = run.exit_status == 0 && text.find("\"ok\":true") != std::string::npos;
  return {ok, text.empty() ? "empty response" : text};
}

std::string diagnostics_callback_script(bool ok, const std::string& text) {
  const nlohmann::json pair = nlohmann::json::array({ok, text});
  std::string array;
  try {
    // The JSON array doubles as a JavaScript literal, with quotes and newlines in text escaped:
    // true and /tmp/a.zip give [true,"/tmp/a.zip"]. dump() throws on invalid UTF-8, which an error
    // text could contain, so a fixed failure pair stands ready.
    array = pair.dump();
  } catch (const nlohmann::json::exception&) {
    array = "[false, 'serialization error']";
  }
  return "if (window.onDiagnosticsResult) { const [ok, res] = " + array + "; window.onDiagnosticsResult(ok, res); }";
}

bool handle_native_script_message(const std::string& body, const std::optional<std::string>& tool,
                                  std::function<void(const std::string& script)> evaluate) {
  const nlohmann::json message = nlohmann::json::parse(body, nullptr, false);
  if (message.is_discarded() || !message.is_object()) return false;
  auto cmd = message.find("cmd");
  if (cmd == message.end() || !cmd->is_string() || cmd->get_ref<const std::string&>() != "export_diagnostics")
    return false;
  platform::system_log(platform::system_log_default(), "[DriverPanel] Selected kel-driver-cli path: %s",
                       tool ? tool->c_str() : "(not found)");
  // The bundle may take up to kBundleTimeLimit, so the caller gets true at once. The thread owns
  // copies of all it needs, and evaluate is called on that thread, not the caller's.
  std::thread([tool, evaluate = std::move(evaluate)] {
    const platform::ProcessResult run =
        tool ? run_bundle(*tool, {}, kBundleTimeLimit) : platform::ProcessResult{};
    const BundleResult result = page_bundle_result(tool, run);
    if (evaluate) evaluate(diagnostics_callback_script(result.first, result.second));
  }).detach();
  return true;
}

void register_native_script_handler(const std::shared_ptr<platform::IScriptChannel>& channel,
                                    const std::string& executable_dir) {
  // The handler holds the channel weakly (the channel holds the handler); a run holds it strongly.
  std::weak_ptr<platform::IScriptChannel> weak = channel;
  channel->add_handler("native", [weak, executable_dir](const std::string& body) {
    std::shared_ptr<platform::IScriptChannel> page = weak.lock();
    if (!page) return;
    // The tool is searched for again at every message, so one installed while the panel runs is
    // found.
    handle_native_script_message(body, find_cli_tool(cli_tool_candidates(executable_dir)),
                                 [page](const std::string& script) { page->evaluate(script); });
  });
}

}  // namespace kel::driver
