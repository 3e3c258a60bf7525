#pragma once
#include <cstdint>
#include <string>

namespace kel::driver {

// One snapshot of the network bridge as the IPC port reports it; members in reply order.
struct DriverTelemetry {
  // What the bridge's discovery beacon sees of the mixer servers.
  struct Cluster {
    bool server_active = false;    // some live peer is a mixer server (kind 1)
    std::string active_master_id;  // name of the first live mixer server in name order; "" when none
    int32_t worker_count = 0;      // live peers of kind 1 or 3
  };

  uint64_t tx_packets = 0;
  uint64_t rx_packets = 0;
  uint64_t underruns = 0;
  uint64_t overruns = 0;
  uint64_t send_errors = 0;
  float tx_peak = 0.0f;
  float push_peak = 0.0f;
  uint32_t channels = 0;
  uint32_t frames_per_packet = 0;
  std::string server_ip = "0.0.0.0";  // dotted quad
  uint16_t server_port = 0;           // host byte order
  bool ptp_synced = false;
  double domain_rate_ppb = 0.0;
  bool domain_rate_usable = false;
  double rate_raw_ppb = 0.0;
  double rate_spread = 0.0;
  double rate_jitter_ns = 0.0;
  uint64_t rate_points = 0;
  double ptp_drift_ms = 0.0;
  uint32_t jitter_buffer_size = 0;
  uint64_t timeline_steps = 0;
  uint64_t foreign_datagrams = 0;     // datagrams from an address other than the server's, dropped
  uint64_t stray_datagrams = 0;       // audio far ahead of the stream, ignored unconfirmed
  uint64_t non_finite_samples = 0;    // server samples that were not finite, set to 0
  uint64_t limited_samples = 0;       // server samples beyond +-4.0, set to the limit
  Cluster cluster;
};

}  // namespace kel::driver
