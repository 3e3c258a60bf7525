#pragma once
#include <string>

namespace kel::driver {

// KEL_DRIVER_SHM_PATH when it is set and not empty, otherwise kelvane_audio_telemetry_v1.shm in
// the product's temporary folder (/tmp).
std::string telemetry_shm_path();

}  // namespace kel::driver
