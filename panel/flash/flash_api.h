#pragma once
// The panel's card-flashing routes under /api/panel/flash/, one function per route (the panel's
// route table says which path and methods each answers): status and targets answer at once; pick,
// use, write and reboot each start the one background flash job. Errors are worded as
// kFlashApiErrors. None waits for a job.
#include <string>

#include "panel/flash/disk_info.h"
#include "panel/sources/panel_reply.h"
#include "panel/sources/panel_request.h"

namespace kel::driver::flash {

// The flash job's status document.
PanelReply status_route(const PanelRequest& request);
// The cards the image can be written to.
PanelReply targets_route(const PanelRequest& request);
// Starts the image picker.
PanelReply pick_route(const PanelRequest& request);
// Starts reading the image file at ?path=; 400 no_file when it is not a regular file.
PanelReply use_route(const PanelRequest& request);
// Starts writing the loaded image to ?target=box&ip= or ?target=disk&disk= (&mode=full for the
// whole card); 409 no_image before an image is loaded, 400 for an unknown box, disk or target.
PanelReply write_route(const PanelRequest& request);
// Starts rebooting the box at ?ip=; 400 unknown_box for an address the panel has not discovered.
PanelReply reboot_route(const PanelRequest& request);
// 404 not_found naming the path, for a path under the prefix that names no route.
PanelReply not_found_route(const PanelRequest& request);

// The listed disk with exactly this id; false with the Russian reason in error (and disk empty)
// when the list hook is missing or no disk has the id.
bool find_disk(const std::string& id, DiskInfo& disk, std::string* error);

}  // namespace kel::driver::flash
