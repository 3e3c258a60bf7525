#pragma once
#include <cstddef>
#include <cstdio>

namespace kel::driver {

// File name of the driver log inside a user's desktop product folder.
inline constexpr const char* kDesktopLogName = "kelvane_audio_driver.log";

// Opens the driver log in the first user's desktop product folder that works, going through the
// users folder in directory order and skipping names that begin with "." and "Shared" and "Guest";
// creates the product folder (mode 0755) below an existing desktop folder. No symbolic link below
// the users folder is followed. On success writes the file's path to path_out and returns the
// file; returns null (path_out untouched) when the users folder cannot be read or no user works.
FILE* open_user_desktop_log(char* path_out, size_t path_size);

}  // namespace kel::driver
