#pragma once
// One box's result of the bit-exact PRBS loopback probe.
#include <cstdint>
#include <string>

namespace kel::driver::selftest {

struct PrbsLoopbackResult {
  std::string ip;
  std::string node;
  std::string skipped;  // why the probe did not run; empty when it ran
  bool udp_closed_loop = false;
  bool locked = false;
  uint64_t compared = 0;
  uint64_t errors = 0;
  int64_t box_slip = 0;
  uint64_t host_rx_compared = 0;
  uint64_t host_rx_errors = 0;
  int64_t host_rx_slip = 0;
  bool ok = true;
};

}  // namespace kel::driver::selftest
