#pragma once
// The panel's module routes under /api/panel/modules/, one function per route (the panel's route
// table says which path and methods each answers): the status document, the volume list and a
// configuration read answer at once; everything that changes state starts the one background job.
// Bodies are compact JSON; errors are worded as kModulesApiErrors.
#include "panel/sources/panel_reply.h"
#include "panel/sources/panel_request.h"

namespace kel::driver::modules {

// The modules status document.
PanelReply status_route(const PanelRequest& request);
// The removable volumes and how many packages each holds.
PanelReply volumes_route(const PanelRequest& request);
// A module's configuration (?id=&target=mixer|box&ip=): read by GET, replaced by POST with the
// body (or ?config= when the body is empty).
PanelReply config_route(const PanelRequest& request);
// Starts the folder picker.
PanelReply pick_route(const PanelRequest& request);
// Starts scanning the volume at ?mount=.
PanelReply scan_route(const PanelRequest& request);
// Starts reading the installed modules again.
PanelReply refresh_route(const PanelRequest& request);
// Starts installing the scanned plan.
PanelReply install_route(const PanelRequest& request);
// Start the named change of one module (?id=&target=&ip=).
PanelReply rollback_route(const PanelRequest& request);
PanelReply remove_route(const PanelRequest& request);
PanelReply enable_route(const PanelRequest& request);
PanelReply disable_route(const PanelRequest& request);
// 404 not_found naming the path, for a path under the prefix that names no route.
PanelReply not_found_route(const PanelRequest& request);

}  // namespace kel::driver::modules
