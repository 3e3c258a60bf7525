/*
 * Chooses the page file's path afresh on each call, with the environment taking precedence over
 * the default.
 */
#include "common/telemetry/telemetry_shm_path.h"

#include <cstdlib>

#include "platform/paths.h"

namespace kel::driver {

std::string telemetry_shm_path() {
  const char* value = std::getenv("KEL_DRIVER_SHM_PATH");
  if (value && *value) return value;
  return kel::platform::paths::tmp_file("kelvane_audio_telemetry_v1.shm");
}

}  // namespace kel::driver
