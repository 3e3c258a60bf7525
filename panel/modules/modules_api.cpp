#include "panel/modules/modules_api.h"

#include <filesystem>
#include <set>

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

void fail(ApiReply& reply, int status, const std::string& code, const std::string& detail) {
  reply.status = status;
  reply.body = panel_error_json(code, detail, kModulesApiErrors);
}

void start(ApiReply& reply, const std::string& kind, std::function<void()> body) {
  if (start_job(kind, std::move(body))) {
    reply.status = 200;
    reply.body = R"({"ok":true})";
  } else {
    fail(reply, 409, "busy", kBusyText);
  }
}

// The id and target checks of the configuration and action routes; false with the reply filled.
bool check_module_target(ApiReply& reply, const Platform& platform, const std::string& id, const std::string& target,
                         const std::string& ip) {
  if (!kel::modules::is_valid_module_id(id)) {
    fail(reply, 400, "bad_id", id);
  } else if (target == "mixer") {
    if (!platform.mixer_root.empty()) return true;
    fail(reply, 400, "no_mixer", "");
  } else if (target == "box") {
    if (!ip.empty() && platform.box_ip_known && platform.box_ip_known(ip)) return true;
    fail(reply, 400, "unknown_box", ip);
  } else {
    fail(reply, 400, "bad_target", target);
  }
  return false;
}

bool scan_accepted(const Platform& platform, const std::string& mount) {
  if (mount.empty()) return false;
  {
    ModulesState& s = modules_state();
    std::lock_guard<std::mutex> guard(s.lock);
    std::error_code ec;
    if (s.picked_folder == mount && std::filesystem::is_directory(mount, ec)) return true;
  }
  if (!platform.list_volumes) return false;
  for (const Volume& v : platform.list_volumes()) {
    if (v.mount == mount) return true;
  }
  return false;
}

void volumes_route(ApiReply& reply) {
  const Platform platform = platform_snapshot();
  json list = json::array();
  if (platform.list_volumes) {
    for (const Volume& v : platform.list_volumes()) {
      list.push_back({{"mount", v.mount}, {"name", v.name}, {"packages", list_volume_packages(v.mount).size()}});
    }
  }
  reply.status = 200;
  reply.body = json_text({{"ok", true}, {"volumes", std::move(list)}});
}

void config_read(ApiReply& reply, const Platform& platform, const std::string& id, const std::string& target,
                 const std::string& ip) {
  if (target == "mixer") {
    kel::modules::ModuleStore store(make_store_config(platform));
    std::string text, error;
    if (!store.get_config(id, text, error)) return fail(reply, 400, "config_failed", error);
    reply.status = 200;
    reply.body = json_text({{"ok", true}, {"id", id}, {"target", "mixer"},
                       {"config", public_config(json::parse(text, nullptr, false))}});
    return;
  }
  const BoxCommandResult r = run_box_command(platform, ip, "module-config-get " + id, "", kBoxConfigReadLimit);
  if (!r.ok) return fail(reply, 400, "config_failed", r.detail);
  const auto ok = r.reply.find("ok");
  if (ok == r.reply.end() || *ok != json(true)) {
    const auto e = r.reply.find("error");
    return fail(reply, 400, "config_failed", e != r.reply.end() && e->is_string() ? e->get<std::string>() : kBoxRefused);
  }
  const auto config = r.reply.find("config");
  reply.status = 200;
  reply.body = json_text({{"ok", true}, {"id", id}, {"target", ip},
                     {"config", config != r.reply.end() ? public_config(*config) : json::object()}});
}

void config_write(ApiReply& reply, const std::string& id, const std::string& target, const std::string& ip,
                  const std::string& text) {
  const json value = json::parse(text, nullptr, false);
  if (text.empty() || text.size() > kel::modules::kMaxConfigBytes || !value.is_object()) {
    return fail(reply, 400, "bad_config", "");
  }
  const std::string cleaned = json_text(public_config(value)) + "\n";
  start(reply, "config", [id, target, ip, cleaned] { config_job(id, target, ip, cleaned); });
}

bool install_precheck(ApiReply& reply) {
  ModulesState& s = modules_state();
  std::lock_guard<std::mutex> guard(s.lock);
  if (s.job.running) {
    fail(reply, 409, "busy", kBusyText);
    return false;
  }
  if (s.mount.empty() || s.scan.packages.empty()) {
    fail(reply, 409, "no_scan", kNoScanText);
    return false;
  }
  return true;
}

}  // namespace

std::string query_param(const std::map<std::string, std::string>& query, const std::string& name) {
  const auto it = query.find(name);
  return it == query.end() ? std::string() : it->second;
}

bool handle_modules_api(bool is_post, const std::string& path, const std::map<std::string, std::string>& query,
                        ApiReply& reply, const std::string& body) {
  const std::string prefix = kModulesApiPrefix;
  if (path.empty() || path.compare(0, prefix.size(), prefix) != 0) return false;
  const std::string route = path.substr(prefix.size());
  if (route == "status") {
    reply.status = 200;
    reply.body = build_status_json();
    return true;
  }
  if (route == "volumes") {
    volumes_route(reply);
    return true;
  }
  const Platform platform = platform_snapshot();
  const std::string id = query_param(query, "id");
  const std::string target = query_param(query, "target");
  const std::string ip = query_param(query, "ip");
  if (route == "config") {
    if (!check_module_target(reply, platform, id, target, ip)) return true;
    if (is_post) {
      config_write(reply, id, target, ip, body.empty() ? query_param(query, "config") : body);
    } else {
      config_read(reply, platform, id, target, ip);
    }
    return true;
  }
  static const std::set<std::string> kJobRoutes = {"pick",    "scan",   "refresh", "install",
                                                   "rollback", "remove", "enable",  "disable"};
  if (!kJobRoutes.count(route)) {
    fail(reply, 404, "not_found", path);
    return true;
  }
  if (!is_post) {
    fail(reply, 405, "method_not_allowed", "");
    return true;
  }
  if (route == "pick") {
    start(reply, "pick", pick_job);
  } else if (route == "scan") {
    const std::string mount = query_param(query, "mount");
    if (!scan_accepted(platform, mount)) return fail(reply, 400, "unknown_volume", mount), true;
    start(reply, "scan", [mount] { scan_job(mount); });
  } else if (route == "refresh") {
    start(reply, "refresh", refresh_job);
  } else if (route == "install") {
    if (install_precheck(reply)) start(reply, "install", install_job);
  } else {
    if (!check_module_target(reply, platform, id, target, ip)) return true;
    start(reply, route, [route, id, target, ip] { action_job(route, id, target, ip); });
  }
  return true;
}

}  // namespace kel::driver::modules
