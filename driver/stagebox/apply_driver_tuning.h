#pragma once
#include "driver/stagebox/driver_tuning.h"

namespace kel::driver {

class UdpStageboxTransport;

// Puts the tuning values in force on a transport, its clock correction and its input playout.
void apply_driver_tuning(UdpStageboxTransport& transport, const DriverTuning& tuning);

}  // namespace kel::driver
