/*
 * Runs the bundle command from start to end: it gathers the driver's status, logs, box and mixer
 * data and reports into one BundleCollection, writes the archive and prints a JSON result line.
 * Options are read in two passes: --box early, because the clock anchors and build information
 * need the boxes, and the others once the default output path is set and can be replaced. Network
 * requests go through peers wrapped by BundleProgress. The private folder is removed only after
 * the archive attempt, since sources point into it.
 */
#include "cli/bundle/bundle_command.h"

#include <stdlib.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <string>

#include "cli/bundle/bundle_build_info.h"
#include "cli/bundle/bundle_collection.h"
#include "cli/bundle/bundle_report_sources.h"
#include "cli/bundle/bundle_zip_writer.h"
#include "cli/bundle/mixer_bundle_sources.h"
#include "cli/bundle/offline_card_sources.h"
#include "cli/bundle/stagebox_bundle_sources.h"
#include "cli/commands/command_exit.h"
#include "cli/commands/console_text.h"
#include "common/text/json_escape.h"
#include "observation/measurement_report.h"
#include "platform/paths.h"

namespace kel::cli {
namespace {

std::string local_timestamp() {
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  char text[32];
  std::strftime(text, sizeof text, "%Y%m%d-%H%M%S", &local);
  return text;
}

// A private folder (mode 0700) for the files this run writes; empty when it cannot be made.
std::string make_private_temp_dir(const std::string& timestamp) {
  std::string pattern = kel::platform::paths::tmp_dir() + "/kelvane-audio-diag-" + timestamp + "-XXXXXX";
  // mkdtemp replaces the six X in place, so pattern holds the real folder name afterwards.
  if (!::mkdtemp(pattern.data())) return {};
  return pattern;
}

// Says on progress, when given, what the run is about to wait for and how long it has run.
class BundleProgress {
 public:
  explicit BundleProgress(std::ostream* out) : out_(out), start_(std::chrono::steady_clock::now()) {}

  void say(const std::string& what) const {
    if (!out_) return;
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start_).count();
    char elapsed[32];
    std::snprintf(elapsed, sizeof elapsed, "%.1f", seconds);
    *out_ << "[KEL-DRIVER-CLI] bundle " << elapsed << " s: " << console_safe_text(what) << "\n";
    // Flushed at once, so that the line is visible before the wait it announces begins.
    out_->flush();
  }

  // peers whose every request is announced first, and its failure after.
  BundlePeers announcing(const BundlePeers& peers) const {
    // The empty members are filled first, because the wrapper below needs a real request function
    // to call.
    BundlePeers out = resolved_bundle_peers(peers);
    if (!out_) return out;
    // The inner request is copied into the lambda before out.request is replaced, so the wrapper
    // does not call itself. It also keeps this pointer, so the BundleProgress must outlive the
    // peers returned here.
    out.request = [this, request = out.request](std::string_view method, const std::string& host, uint16_t port,
                                                std::string_view path, int32_t timeout_ms, size_t max_reply) {
      const std::string where = host + ":" + std::to_string(port) + " " + std::string(path);
      say(std::string(method) + " " + where);
      auto reply = request(method, host, port, path, timeout_ms, max_reply);
      if (!reply) say(where + " did not answer");
      return reply;
    };
    return out;
  }

 private:
  std::ostream* out_;
  std::chrono::steady_clock::time_point start_;
};

void first_option_pass(int argc, const char* const* argv, BundleCollection& c, const BundlePeers& peers) {
  // Starts behind the program name and "bundle". The i + 1 bound guarantees that an option has a
  // value, so a --box standing last is ignored. Words this pass does not know are stepped over one
  // at a time and left to the second pass.
  for (int i = 2; i + 1 < argc;) {
    if (std::string(argv[i]) == "--box") {
      query_bundle_box(c, argv[i + 1], peers);
      i += 2;
    } else {
      ++i;
    }
  }
}

// Returns whether any --measurement option occurred.
bool second_option_pass(int argc, const char* const* argv, BundleCollection& c) {
  bool measurement_named = false;
  for (int i = 2; i + 1 < argc;) {
    const std::string word = argv[i];
    const std::string value = argv[i + 1];
    if (word == "--panel-state") {
      if (bundle_path_exists(value)) {
        add_bundle_source(c.sources, "panel_state.json", value);
        i += 2;
      } else {
        ++i;
      }
    } else if (word == "--measurement") {
      // Set even when the named file does not exist, so a mistyped path does not bring in the
      // newest reports in its place.
      measurement_named = true;
      if (bundle_path_exists(value)) add_bundle_source(c.sources, "measurements/" + path_file_name(value), value);
      i += 2;
    } else if (word == "--out") {
      c.output_path = value;
      i += 2;
    } else {
      ++i;
    }
  }
  return measurement_named;
}

}  // namespace

int run_bundle_command(int argc, const char* const* argv, std::ostream& out, const BundleCommandDeps& deps) {
  const BundleProgress progress(deps.progress);
  const BundlePeers peers = progress.announcing(deps.peers);
  BundleCollection c;
  progress.say("asking the driver for its status on 127.0.0.1:5105");
  const std::string status = deps.send ? deps.send("status") : send_driver_command("status");
  c.telemetry_text = bundle_telemetry_text(status);

  c.timestamp = local_timestamp();
  c.meta.release = cli_release();
  c.meta.cli_build_stamp = cli_build_stamp();

  const char* home = std::getenv("HOME");
  // An empty HOME counts as unset; otherwise the output folder would become "/Desktop" at the
  // root.
  const bool on_desktop = home && *home;
  c.output_dir = on_desktop ? std::string(home) + "/Desktop" : kel::platform::paths::tmp_dir();
  c.temp_dir = make_private_temp_dir(c.timestamp);

  add_system_log_excerpt(c, deps.excerpt);
  add_installer_logs(c);
  add_driver_logs(c);

  // Boxes are asked before the mixer server, so their anchors come first in the list, and
  // add_clock_anchors takes the front one when clock_anchor is still empty.
  first_option_pass(argc, argv, c, peers);
  add_mixer_diagnostics(c, peers);

  add_clock_anchors(c);
  add_build_info(c, bundle_telemetry_page_path());

  c.output_path = c.output_dir + "/kelvane-audio-diag-" + c.timestamp + ".zip";
  const bool measurement_named = second_option_pass(argc, argv, c);
  if (!measurement_named) add_newest_reports(c, kel::driver::measurements_dir());
  add_offline_flash(c);
  add_recent_stagebox_reports(c, std::string(), std::chrono::system_clock::now());

  // Walks the source list for entries under measurements/, so it has to follow the steps that add
  // them.
  add_verdict_summaries(c);

  std::string error;
  bool ok = true;
  // rfind with position 0 tests only the start of the path. The added slash keeps a sibling such
  // as "Desktop2/x.zip" from matching. For an --out path elsewhere no folder is created here.
  if (on_desktop && c.output_path.rfind(c.output_dir + "/", 0) == 0) {
    // The folder that the default path names is made as the report store's is.
    std::error_code ec;
    std::filesystem::create_directories(c.output_dir, ec);
    // A folder that already exists leaves ec clear, so only a real failure ends up here.
    if (ec) {
      ok = false;
      error = "cannot create folder " + c.output_dir + ": " + ec.message();
    }
  }
  if (ok) {
    progress.say("writing " + c.output_path);
    ok = write_bundle_zip(c.telemetry_text, c.sources, c.output_path, c.meta, deps.clocks, nullptr, &error);
  }
  // Empty when mkdtemp failed, and then there is nothing to remove. An error while removing is
  // dropped, because the result of the archive is already settled.
  if (!c.temp_dir.empty()) {
    std::error_code ec;
    std::filesystem::remove_all(c.temp_dir, ec);
  }
  if (ok) {
    return end_command(out,
                       "{\"ok\":true,\"path\":\"" +
                           kel::driver::escape_json_with_controls(c.output_path.data(), c.output_path.size()) + "\"}\n",
                       kExitOk);
  }
  const std::string text = "could not write zip " + c.output_path + ": " + error;
  return end_command(
      out, "{\"ok\":false,\"error\":\"" + kel::driver::escape_json_with_controls(text.data(), text.size()) + "\"}\n");
}

}  // namespace kel::cli
