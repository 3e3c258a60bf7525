#pragma once
// The panel's card-flashing routes under /api/panel/flash/: status and targets for any method;
// pick, use, write and reboot by POST, each starting the one background flash job.
#include <map>
#include <string>

#include "panel/flash/disk_info.h"

namespace kel::driver::flash {

struct ApiReply {
  int status = 200;
  std::string body;
};

// Answers a request whose path begins with /api/panel/flash/ (query already decoded) by filling the
// reply; false, with the reply untouched, for any other path. Never waits for a job.
bool handle_flash_api(bool is_post, const std::string& path, const std::map<std::string, std::string>& query,
                      ApiReply& reply);

// The listed disk with exactly this id; false with the Russian reason in error (and disk empty)
// when the list hook is missing or no disk has the id.
bool find_disk(const std::string& id, DiskInfo& disk, std::string& error);

}  // namespace kel::driver::flash
