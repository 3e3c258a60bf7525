/*
 * Drives the panel from launch to quit: it wires the system's functions into the flash and module
 * code, runs the embedded server and points the window at it. Launch starts box discovery,
 * registers the script handler and loads the page; without a page folder or a running server, the
 * window tries the development server. A failed navigation shows a built-in error page. The server
 * pointer is shared through an atomic, and quit takes it out, stops the server and then ends
 * discovery.
 */
#include "panel/app/driver_panel_delegate.h"

#include <atomic>

#include "modules/build_platform.h"
#include "panel/app/box_registry.h"
#include "panel/app/config_grant_route.h"
#include "panel/app/diagnostics_export.h"
#include "panel/app/flash_hooks.h"
#include "panel/app/module_hooks.h"
#include "panel/app/page_folder.h"
#include "panel/flash/flash_platform.h"
#include "panel/flash/process_runner.h"
#include "panel/modules/module_platform.h"
#include "panel/modules/panel_verifier.h"
#include "platform/paths.h"
#include "platform/pkexec.h"
#include "platform/system_log.h"

namespace kel::driver {
namespace {

// How long the administrator prompt for a card write may stay open.
constexpr std::chrono::minutes kAdminPromptTimeLimit{10};

// Written on the main thread before the server accepts anything; cleared at quit after stop().
std::atomic<MiniServerWin*> g_panel_server{nullptr};

// The packaged list of trusted module signers; empty when the bundle has none.
std::string module_signers_path(const std::string& resources_dir) {
  // The empty case is kept apart, since joining would otherwise give "/module_signers" at the file
  // system root.
  return resources_dir.empty() ? std::string() : resources_dir + "/module_signers";
}

}  // namespace

MiniServerWin* panel_server() { return g_panel_server.load(std::memory_order_acquire); }

const std::string& panel_error_page_html() {
  static const std::string kPage =
      "<!DOCTYPE html><html><head><meta charset=\"utf-8\"></head>"
      "<body style=\"margin:0;height:100vh;background:#0c1018;color:#7890a8;"
      "font-family:-apple-system,system-ui,sans-serif;display:flex;flex-direction:column;"
      "align-items:center;justify-content:center\">"
      "<div style=\"text-align:center\">"
      "<h1 style=\"font-size:18px;color:#c8d0e0;margin:0 0 12px\">⚠ Driver UI Not Found</h1>"
      "<p style=\"font-size:13px;max-width:360px;line-height:1.5;margin:0\">Build the UI first:<br>"
      "<code style=\"background:#1c2840;padding:4px 8px;border-radius:4px;font-size:12px\">"
      "./setup.sh</code></p>"
      "</div></body></html>";
  return kPage;
}

DriverPanelDelegate::DriverPanelDelegate(platform::PanelWindow& window, PanelFolders folders,
                                         std::chrono::milliseconds request_deadline)
    : window_(window), folders_(std::move(folders)), request_deadline_(request_deadline) {
  // The callback captures this, so the window must outlive the delegate and the destructor has to
  // clear the callback.
  window_.set_navigation_failed([this](const std::string& error) { did_fail_provisional_navigation(error); });
}

DriverPanelDelegate::~DriverPanelDelegate() { window_.set_navigation_failed(nullptr); }

void DriverPanelDelegate::application_did_finish_launching() {
  // Started before the page loads, so that boxes can already be heard when the first query comes.
  panel_api_warm_up();
  window_.set_title(kWindowTitle);
  // Registered before the page is loaded, so its scripts find the "native" handler from the start.
  register_native_script_handler(window_.script_channel(), folders_.executable_dir);
  load_driver_ui();
}

void DriverPanelDelegate::load_driver_ui() {
  const std::string page_folder = find_page_folder(folders_.executable_dir, folders_.resources_dir);
  if (!page_folder.empty()) {
    MiniServerConfig config;
    config.port = kServerPort;
    config.ui_root = page_folder;
    const std::string executable_dir = folders_.executable_dir;
    // The hook holds its own copy of the directory instead of this, and searches for the tool at
    // each export.
    config.export_diagnostics = [executable_dir] {
      return run_cli_bundle_task(find_cli_tool(cli_tool_candidates(executable_dir)), {});
    };
    config.cli_bundle = [executable_dir](const std::vector<std::string>& extra) {
      return run_cli_bundle_task(find_cli_tool(cli_tool_candidates(executable_dir)), extra);
    };
    // The access object is built once here and kept in the hook; the prompt itself runs only when
    // a request passes the checks in panel_grant_config.
    config.grant_config = [access = default_grant_access(executable_dir)](const std::string& request) {
      return panel_grant_config(request, access);
    };

    flash::Platform flash_platform;
    flash_platform.ssh_path = "/usr/bin/ssh";
    flash_platform.temp_dir = folders_.temp_dir;
    // Flash and module code both take their boxes from the discovery registry, so they agree on
    // which addresses are known.
    flash_platform.box_ip_known = panel_box_ip_known;
    flash_platform.pick_image = pick_image_file;
    flash_platform.list_disks = list_usb_disks;
    flash_platform.eject = eject_disk;
    // pkexec is looked up once, here, and the opener is copied into the write hook; the grant
    // prompt, by contrast, looks it up each time.
    const platform::RawDiskOpener opener = platform::make_helper_disk_opener(
        folders_.executable_dir + "/kel-authopen", platform::find_pkexec(), kAdminPromptTimeLimit);
    flash_platform.write_image = [opener](const std::string& image, const std::string& disk,
                                          const std::string& progress, std::string* error) {
      return write_image_privileged(image, disk, progress, error, opener);
    };
    // The site key is looked for on every use, so a key put in place later is taken without a restart.
    flash_platform.update_key_path = [resources = folders_.resources_dir,
                                      dest = platform::paths::user_support_dir(folders_.home)] {
      return provide_update_key(update_key_source(resources), dest);
    };
    // Both platforms are installed before the server starts, because a request may arrive as soon
    // as it listens.
    flash::set_platform(std::move(flash_platform));

    modules::Platform module_platform;
    module_platform.mixer_root = modules::default_mixer_root(folders_.home);
    module_platform.platform = kel::modules::build_platform();
    module_platform.temp_dir = folders_.temp_dir;
    module_platform.box_ips = panel_box_ips;
    module_platform.box_ip_known = panel_box_ip_known;
    module_platform.run = flash::run_process;
    module_platform.run_within = flash::run_process_within;
    module_platform.pick_folder = pick_module_folder;
    module_platform.list_volumes = list_removable_volumes;
    const std::string signers = module_signers_path(folders_.resources_dir);
    // The verifier and the signers_trusted flag below use the same path, so they must be changed
    // together. The flag is computed once, so a signer list added later does not change it until
    // the next launch.
    module_platform.verifier =
        modules::make_panel_verifier(flash::run_process_within, "/usr/bin/ssh-keygen", signers, folders_.temp_dir);
    module_platform.signers_trusted = modules::panel_signers_present(signers);
    // Evaluated at each call, unlike signers_trusted, so a key added while the panel runs is
    // noticed.
    module_platform.update_key_present = [resources = folders_.resources_dir] {
      return update_key_present(update_key_source(resources));
    };
    modules::set_platform(std::move(module_platform));

    auto* server = new MiniServerWin(config, request_deadline_);
    // Published before start(), so a request handled right after the start already finds the
    // server through panel_server(). The atomic now holds the owning pointer, and a failed start
    // leaves it there until application_will_terminate deletes it.
    g_panel_server.store(server, std::memory_order_release);
    if (server->start()) {
      // The port the server reports is used here and in the URL, so the own-page check and the
      // page's address agree. Until this call the check expects 6001.
      set_panel_grant_port(server->port());
      const std::string url = "http://localhost:" + std::to_string(server->port()) + "/";
      platform::system_log(platform::system_log_default(), "[DriverPanel] Embedded server on %s → %s", url.c_str(),
                           page_folder.c_str());
      window_.load_url(url, kPageLoadTimeout);
      return;
    }
    platform::system_log(platform::system_log_default(), "[DriverPanel] Embedded server failed, trying file://");
  }
  // Reached in two cases: no page folder was found, or the embedded server did not start.
  platform::system_log(platform::system_log_default(), "[DriverPanel] Trying dev server: http://localhost:6000");
  window_.load_url(kDevServerUrl, kDevServerTimeout);
}

void DriverPanelDelegate::did_fail_provisional_navigation(const std::string& error) {
  platform::system_log(platform::system_log_default(), "[DriverPanel] Navigation failed: %s", error.c_str());
  // The page is given as text, so showing it needs neither the server nor a file.
  window_.load_html(panel_error_page_html());
}

void DriverPanelDelegate::application_will_terminate() {
  // Removed first, so that no new export starts during shutdown. An export already running keeps
  // the channel alive through its own shared pointer.
  window_.remove_script_handler("native");
  // The exchange clears the pointer and takes ownership in one step, so panel_server() returns
  // null from here on and a second call finds nothing to delete.
  if (MiniServerWin* server = g_panel_server.exchange(nullptr, std::memory_order_acq_rel)) {
    // Must come before the delete.
    server->stop();
    delete server;
  }
  // Comes after the server has stopped, because a box query from a request would start the
  // listener again.
  panel_api_shutdown();
}

}  // namespace kel::driver
