#pragma once
// The one privileged step of the panel: making the system-wide driver configuration file writable
// by the user who runs the panel. Run as root by the fixed program kel-grant-config.
#include <sys/types.h>

#include <string>

namespace kel::platform {

// The file the grant makes writable: system_support_dir()/driver_config.json.
std::string granted_config_path();

// Creates support_dir (and missing parents, 0755) and driver_config.json in it (empty when new,
// never truncated, never through a link), then gives the file to uid with mode 0644. False with
// error filled when a step fails or the file is a link or not a regular file.
bool grant_config_file(const std::string& support_dir, uid_t uid, std::string* error);

}  // namespace kel::platform
