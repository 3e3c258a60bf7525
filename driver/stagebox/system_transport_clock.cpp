/*
 * Answers the transport's monotonic and wall time queries straight from the platform's time
 * functions, keeping no state.
 */
#include "driver/stagebox/system_transport_clock.h"

#include "platform/host_time.h"

namespace kel::driver {

int64_t SystemTransportClock::steady_ns() const { return int64_t(platform::monotonic_ns()); }

int64_t SystemTransportClock::wall_ns() const { return platform::wall_ns(); }

}  // namespace kel::driver
