#pragma once
// Where the product's files live on this system. Every folder that the product names on macOS is
// mapped here once. Two environment variables move everything for tests: KEL_SYSTEM_ROOT prefixes
// the system-wide folders (/etc, /var/log, /home, the volume roots) and KEL_TMP_DIR replaces /tmp.
#include <string>
#include <vector>

namespace kel::platform::paths {

// KEL_SYSTEM_ROOT, or "" for the real root.
std::string system_root();
// The folder of the product's temporary interface files ("/tmp" unless KEL_TMP_DIR is set).
std::string tmp_dir();
// tmp_dir() + "/" + name.
std::string tmp_file(const std::string& name);
// The per-user settings folder for the given home: $XDG_CONFIG_HOME/KelvaneAudio, else home/.config/KelvaneAudio.
std::string user_support_dir(const std::string& home);
// The system-wide settings folder (/etc/KelvaneAudio).
std::string system_support_dir();
// The folder that holds the users' home folders (/home).
std::string users_root();
// The product's folder on a user's desktop, below that user's home folder.
std::string desktop_subdir();
// The system log folder (/var/log).
std::string system_logs_dir();
// The user's private folder for the panel's temporary files: $XDG_RUNTIME_DIR/KelvaneAudio when
// that is set (absolute), else tmp_dir()/KelvaneAudio-<uid>; created with mode 0700. Empty, with
// error filled, when it cannot be made or is a link, not a folder, not this user's or open to others.
std::string user_temp_dir(std::string* error = nullptr);
// The folders under which removable volumes are mounted.
std::vector<std::string> volume_roots();

}  // namespace kel::platform::paths
