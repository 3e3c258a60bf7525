// kel-grant-config: run as root through pkexec, makes the system-wide driver configuration file
// belong to the user who asked (pkexec's PKEXEC_UID, never an argument) with mode 0644. Takes no
// arguments and touches no other file.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "platform/config_grant.h"
#include "platform/paths.h"

int main(int argc, char**) {
  if (argc != 1) {
    std::fprintf(stderr, "kel-grant-config takes no arguments\n");
    return 2;
  }
  const char* uid_text = std::getenv("PKEXEC_UID");
  if (!uid_text || !*uid_text || std::string(uid_text).find_first_not_of("0123456789") != std::string::npos ||
      std::string(uid_text).size() > 9) {
    std::fprintf(stderr, "kel-grant-config: PKEXEC_UID is not set to a user id\n");
    return 2;
  }
  const uid_t uid = static_cast<uid_t>(std::strtoul(uid_text, nullptr, 10));
  std::string error;
  if (!kel::platform::grant_config_file(kel::platform::paths::system_support_dir(), uid, &error)) {
    std::fprintf(stderr, "kel-grant-config: %s\n", error.c_str());
    return 1;
  }
  return 0;
}
