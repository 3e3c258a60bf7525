#pragma once
// The reboot route: asks one discovered box to restart and relays the box's answer unchanged.
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "common/discovery/beacon_peer.h"
#include "panel/app/mini_server_config.h"
#include "panel/sources/panel_reply.h"

namespace kel::driver {

inline constexpr int kBoxRebootTimeoutMs = 2000;
inline constexpr size_t kBoxRebootMaxReply = 4 * 1024 * 1024;

// The route for the query's "node" (and "force": "1" or "true"), with the configuration's
// resolve_node, reboot_token and box_post hooks when set, else the discovered boxes (whose
// announced id is the token) and the box HTTP client. 400 bad_value for a missing or unsafe node,
// 200 unknown_box or box_offline, else the box's own status and body.
PanelReply panel_reboot_box(const std::map<std::string, std::string>& query, const MiniServerConfig& config,
                            const std::function<std::vector<BeaconPeer>()>& boxes = {});

}  // namespace kel::driver
