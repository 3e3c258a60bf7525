#pragma once
#include <cstdint>
#include <string>

namespace kel {

// How a PTP engine joins its clock domain; copied into the engine when it is made.
struct PtpConfig {
  // Interface for the sockets; "eth0" and an empty name stand for the wired interface that
  // kel::driver::pick_wired_interface chooses.
  std::string interface = "eth0";
  std::string group = "224.0.1.129";  // IPv4 multicast group of every send and of the group join
  uint16_t event_port = 319;          // Sync and Delay_Req
  uint16_t general_port = 320;        // Follow_Up, Delay_Resp and Announce
  uint32_t domain = 0;                // domainNumber sent, and required of every message received
  int32_t log_announce_interval = 1;  // Announce interval exponent; sets the Announce receipt time-out
  int32_t log_sync_interval = -3;     // Sync interval exponent; sets the transmit period
  uint8_t priority1 = 128;
  uint8_t priority2 = 128;
};

}  // namespace kel
