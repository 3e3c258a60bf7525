#pragma once
// One box's result of the network burst probe.
#include <cstdint>
#include <string>

namespace kel::driver::selftest {

struct NetworkBurstResult {
  std::string ip;
  std::string node;
  std::string skipped;  // why it was not measured; empty when measured
  uint32_t sent = 0;
  uint32_t received = 0;
  uint32_t lost = 0;
  uint32_t out_of_order = 0;
  uint32_t payload_bit_errors = 0;
  double gap_p50_us = 0;
  double gap_p99_us = 0;
  double gap_p999_us = 0;
  double gap_max_us = 0;
  int32_t rx_tos = -1;  // TOS of the last datagram, -1 when none was reported
  bool ef_preserved = false;
  bool ok = true;
};

}  // namespace kel::driver::selftest
