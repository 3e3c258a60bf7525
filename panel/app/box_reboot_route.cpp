/*
 * Turns a node name into an address, sends that box one reboot POST and passes its answer back.
 * The address comes from the resolve_node hook or, without one, from the discovered peers, which
 * also give the token. Force flag and token travel in the request path, and failures before a box
 * answers become panel error replies.
 */
#include "panel/app/box_reboot_route.h"

#include <algorithm>
#include <optional>

#include "panel/app/box_registry.h"
#include "panel/app/settings_routes.h"
#include "observation/box_http_client.h"
#include "panel/sources/panel_error_json.h"
#include "observation/stagebox_service.h"

namespace kel::driver {
namespace {

// True for an empty text as well, so the caller tests for emptiness separately.
bool all_hex(const std::string& text) {
  return std::all_of(text.begin(), text.end(), [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
  });
}

}  // namespace

PanelReply panel_reboot_box(const std::map<std::string, std::string>& query, const MiniServerConfig& config,
                            const std::function<std::vector<BeaconPeer>()>& boxes) {
  const auto node_it = query.find("node");
  const std::string node = node_it == query.end() ? std::string() : node_it->second;
  if (node.empty() || !is_safe_config_text(node)) return panel_error_reply(400, "bad_value", node);

  std::string ip;
  std::string token;
  if (config.resolve_node) {
    // This branch leaves token empty, so only the reboot_token hook can supply one.
    const std::optional<std::string> resolved = config.resolve_node(node);
    if (!resolved) return panel_error_reply(200, "unknown_box", node);
    ip = *resolved;
  } else {
    bool found = false;
    for (const BeaconPeer& p : boxes ? boxes() : panel_box_snapshot()) {
      if (p.name != node) continue;
      ip = p.ip;
      token = p.id_hex;
      found = true;
      break;
    }
    if (!found) return panel_error_reply(200, "unknown_box", node);
  }

  const auto force_it = query.find("force");
  const bool force = force_it != query.end() && (force_it->second == "1" || force_it->second == "true");
  std::string path(kStageboxRebootPath);
  // Joined with "&", which relies on the path constant already holding a query.
  if (force) path += "&force=1";
  if (token.empty() && config.reboot_token) {
    if (const std::optional<std::string> hooked = config.reboot_token(node)) token = *hooked;
  }
  // A token with any other character is left out, and the request still goes.
  if (!token.empty() && all_hex(token)) path += "&token=" + token;

  const std::optional<HttpReply> reply =
      config.box_post ? config.box_post(ip, kStageboxHttpPort, path, kBoxRebootTimeoutMs)
                      : http_request("POST", ip, kStageboxHttpPort, path, kBoxRebootTimeoutMs, "", kBoxRebootMaxReply);
  if (!reply) return panel_error_reply(200, "box_offline", ip);
  return {.status = reply->status, .body = reply->body};
}

}  // namespace kel::driver
