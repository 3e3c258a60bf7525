#pragma once
#include "common/concurrency/spsc_ring.h"
#include "driver/stagebox/flight_record.h"

namespace kel::driver {

// The flight recorder's ring: 4096 FlightRecords (on the heap) from one real-time thread to the dump.
using FlightRing = kel::SpscRing<FlightRecord, 4096, true>;

}  // namespace kel::driver
