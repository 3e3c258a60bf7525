/*
 * Turns panel requests into JSON replies. Reads are answered on the spot from the state, the local
 * store or a box, while changes are checked first and then handed to start_job. An accepted change
 * is answered before its work is done, so its outcome shows up later in the job state and results.
 * Routes that name a module share parse_module_target, which ensures the jobs get a valid id and a
 * usable target.
 */
#include "panel/modules/modules_api.h"

#include <filesystem>

#include <nlohmann/json.hpp>

#include "modules/config_object.h"
#include "modules/module_names.h"
#include "modules/module_store.h"
#include "panel/modules/box_commands.h"
#include "panel/modules/json_text.h"
#include "panel/modules/mixer_store_config.h"
#include "panel/modules/module_change_jobs.h"
#include "panel/modules/modules_state.h"
#include "panel/modules/public_config.h"
#include "panel/modules/scan_jobs.h"
#include "panel/modules/status_document.h"
#include "panel/modules/volume_package_discovery.h"
#include "panel/sources/panel_error_json.h"

namespace kel::driver::modules {
namespace {

using nlohmann::json;

constexpr char kBusyText[] = "идёт другое задание";
constexpr char kNoScanText[] = "сначала выберите флешку с пакетами";

PanelReply fail(int status, const std::string& code, const std::string& detail) {
  return panel_error_reply(status, code, detail, kModulesApiErrors);
}

PanelReply start(const std::string& kind, std::function<void()> body) {
  // The reply says only that the job has started. start_job alone decides whether another one is
  // running, so a refusal here becomes 409.
  if (start_job(kind, std::move(body))) return {.body = R"({"ok":true})"};
  return fail(409, "busy", kBusyText);
}

// Reads the module's id, target and box address from the request and checks them: the id must be
// valid, "mixer" needs a local store and "box" an address the panel knows. False with the 400
// refusal in refusal.
bool parse_module_target(const PanelRequest& request, const Platform& platform, ModuleTarget* module,
                         PanelReply* refusal) {
  module->id = request.param("id");
  module->target = request.param("target");
  module->ip = request.param("ip");
  // The id is checked before the target because it is later built into box commands and temporary
  // file names. The module's fields are filled in even when the request is refused.
  if (!kel::modules::is_valid_module_id(module->id)) {
    *refusal = fail(400, "bad_id", module->id);
  } else if (module->target == "mixer") {
    if (!platform.mixer_root.empty()) return true;
    *refusal = fail(400, "no_mixer", "");
  } else if (module->target == "box") {
    // Without the hook no box counts as known, so box targets are refused. install_job treats a
    // missing hook the other way, since its addresses come from a scan.
    if (!module->ip.empty() && platform.box_ip_known && platform.box_ip_known(module->ip)) return true;
    *refusal = fail(400, "unknown_box", module->ip);
  } else {
    *refusal = fail(400, "bad_target", module->target);
  }
  return false;
}

// A scan may read only the folder last picked or a volume that is listed now, not just any path a
// request names.
bool scan_accepted(const Platform& platform, const std::string& mount) {
  if (mount.empty()) return false;
  {
    ModulesState& s = modules_state();
    std::lock_guard<std::mutex> guard(s.lock);
    std::error_code ec;
    // The picked folder must still exist. The lock ends with this block, so the volume hook below
    // runs without it.
    if (s.picked_folder == mount && std::filesystem::is_directory(mount, ec)) return true;
  }
  if (!platform.list_volumes) return false;
  for (const Volume& v : platform.list_volumes()) {
    if (v.mount == mount) return true;
  }
  return false;
}

PanelReply config_read(const Platform& platform, const ModuleTarget& module) {
  const std::string& id = module.id;
  if (module.target == "mixer") {
    kel::modules::ModuleStore store(make_store_config(platform));
    std::string text, error;
    // A module whose configuration cannot be read is answered with 400 and the store's own error
    // text.
    if (!store.get_config(id, text, &error)) return fail(400, "config_failed", error);
    return {.body = json_text({{"ok", true}, {"id", id}, {"target", "mixer"},
                               {"config", public_config(json::parse(text, nullptr, false))}})};
  }
  // This asks the box while the request waits, which is why the command gets a time limit of its
  // own.
  const BoxCommandResult r = run_box_command(platform, module.ip, "module-config-get " + id, "", kBoxConfigReadLimit);
  if (!r.ok) return fail(400, "config_failed", r.detail);
  const auto ok = r.reply.find("ok");
  // A reply that is not an object has no "ok" to find and is therefore refused as well.
  if (ok == r.reply.end() || *ok != json(true)) {
    const auto e = r.reply.find("error");
    return fail(400, "config_failed", e != r.reply.end() && e->is_string() ? e->get<std::string>() : kBoxRefused);
  }
  const auto config = r.reply.find("config");
  // A box that agrees but sends no "config" is shown as having an empty one.
  return {.body = json_text({{"ok", true}, {"id", id}, {"target", module.ip},
                             {"config", config != r.reply.end() ? public_config(*config) : json::object()}})};
}

PanelReply config_write(const ModuleTarget& module, const std::string& text) {
  const json value = json::parse(text, nullptr, false);
  // Empty text, text over the size limit, broken JSON and valid JSON such as [1] all get the same
  // refusal; only an object can be a configuration.
  if (text.empty() || text.size() > kel::modules::kMaxConfigBytes || !value.is_object()) {
    return fail(400, "bad_config", "");
  }
  // The request's value goes through public_config before the job sees it, and the job then puts
  // the stored private keys back. A client thus cannot change those keys by sending them.
  const std::string cleaned = json_text(public_config(value)) + "\n";
  return start("config", [module, cleaned] { config_job(module, cleaned); });
}

// Starts one module's change named action, once its id and target are checked.
PanelReply module_action(const PanelRequest& request, const std::string& action) {
  ModuleTarget module;
  PanelReply refusal;
  if (!parse_module_target(request, platform_snapshot(), &module, &refusal)) return refusal;
  // The module is captured by value because the job outlives this request.
  return start(action, [action, module] { action_job(action, module); });
}

}  // namespace

PanelReply status_route(const PanelRequest&) { return {.body = build_status_json()}; }

PanelReply volumes_route(const PanelRequest&) {
  const Platform platform = platform_snapshot();
  json list = json::array();
  if (platform.list_volumes) {
    for (const Volume& v : platform.list_volumes()) {
      // Packages are looked up anew on each volume for every request, so the count follows the
      // disk and not the last scan.
      list.push_back({{"mount", v.mount}, {"name", v.name}, {"packages", list_volume_packages(v.mount).size()}});
    }
  }
  return {.body = json_text({{"ok", true}, {"volumes", std::move(list)}})};
}

PanelReply config_route(const PanelRequest& request) {
  const Platform platform = platform_snapshot();
  ModuleTarget module;
  PanelReply refusal;
  if (!parse_module_target(request, platform, &module, &refusal)) return refusal;
  if (!request.is_post()) return config_read(platform, module);
  // The query parameter is used only if the body is empty; if both are, config_write refuses the
  // empty text.
  return config_write(module, request.body.empty() ? request.param("config") : request.body);
}

PanelReply pick_route(const PanelRequest&) { return start("pick", pick_job); }

PanelReply scan_route(const PanelRequest& request) {
  const std::string mount = request.param("mount");
  if (!scan_accepted(platform_snapshot(), mount)) return fail(400, "unknown_volume", mount);
  return start("scan", [mount] { scan_job(mount); });
}

PanelReply refresh_route(const PanelRequest&) { return start("refresh", refresh_job); }

PanelReply install_route(const PanelRequest&) {
  {
    // The block releases the lock before start, which takes the same mutex and would otherwise
    // deadlock. Another job may slip in between, but start_job tests the running flag again and
    // the answer is still 409.
    ModulesState& s = modules_state();
    std::lock_guard<std::mutex> guard(s.lock);
    if (s.job.running) return fail(409, "busy", kBusyText);
    if (s.mount.empty() || s.scan.packages.empty()) return fail(409, "no_scan", kNoScanText);
  }
  return start("install", install_job);
}

PanelReply rollback_route(const PanelRequest& request) { return module_action(request, "rollback"); }
PanelReply remove_route(const PanelRequest& request) { return module_action(request, "remove"); }
PanelReply enable_route(const PanelRequest& request) { return module_action(request, "enable"); }
PanelReply disable_route(const PanelRequest& request) { return module_action(request, "disable"); }

PanelReply not_found_route(const PanelRequest& request) { return fail(404, "not_found", request.path); }

}  // namespace kel::driver::modules
