#pragma once
// New private files in the user's temporary folder (paths::user_temp_dir), under names nobody
// can guess, so another user can neither read them nor make the write land elsewhere.
#include <string>

namespace kel::platform {

// Creates stem + random text + suffix in user_temp_dir() with O_CREAT|O_EXCL|O_NOFOLLOW|O_CLOEXEC
// and mode 0600, fills path and returns the open descriptor; -1 with error filled on failure.
int create_user_temp_file(const std::string& stem, const std::string& suffix, std::string* path,
                          std::string* error);

}  // namespace kel::platform
