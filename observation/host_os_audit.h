#pragma once
// The host operating system's facts that bear on the audio path to a stagebox: socket buffers and
// UDP drop counters, core counts, energy state, access to the audio server, the primary interface
// and whether the box is reached directly or through a router.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "platform/net/interface_source.h"
#include "platform/net/link_media.h"

namespace kel::driver {

struct HostOsAudit {
  std::string os_release;
  uint64_t udp_max_sockbuf_bytes = 0;
  uint32_t udp_recvspace_bytes = 0;
  uint32_t default_rcvbuf_bytes = 0;
  uint32_t default_sndbuf_bytes = 0;
  uint64_t udp_in_errors = 0;
  uint64_t udp_rcvbuf_drops = 0;
  uint32_t perf_cores = 0;
  uint32_t efficiency_cores = 0;
  int32_t thermal_pressure = 0;
  bool low_power_mode = false;
  bool audio_workgroup_supported = false;
  std::string sip_status = "unknown";
  std::string firewall_status = "unknown";
  std::string tcc_audio_status = "unknown";
  uint32_t win_timer_min_ms = 0;
  uint32_t win_timer_max_ms = 0;
  uint32_t win_timer_current_100ns = 0;
  std::string win_power_scheme;
  bool mmcss_pro_audio_ok = false;
  std::string primary_nic;
  std::string primary_ipv4;
  std::string primary_netmask;
  uint32_t nic_mtu = 0;
  int32_t nic_speed_mbps = -1;
  std::string nic_duplex = "unknown";
  bool nic_eee_enabled = false;
  bool nic_link_local = false;
  std::string route_topology = "unknown";
  std::vector<std::string> daw_udp_block_rules;
};

// Where the audit's facts come from; default_host_audit_sources() gives the system's own.
struct HostAuditSources {
  std::string root;  // prefix of /proc and /sys ("" for the live system)
  std::function<std::vector<platform::net::InterfaceAddressRecord>()> interfaces;
  std::function<uint32_t(const std::string& name)> interface_mtu;
  std::function<std::optional<platform::net::LinkMedia>(const std::string& name)> link_media;
  // True when the audio server answers its device list; no value when nothing serves it.
  std::function<bool()> hal_accessible;
  // The receive and send buffer sizes of a new UDP socket; no value when no socket opens.
  std::function<std::optional<std::pair<uint32_t, uint32_t>>()> default_udp_buffers;
};

HostAuditSources default_host_audit_sources();

// The audit for the box at box_address (an IPv4 text; empty or "auto" for none). Never fails.
HostOsAudit collect_host_os_audit(const std::string& box_address, const HostAuditSources& sources);
// The same from the system's sources.
HostOsAudit collect_host_os_audit(const std::string& box_address);

// The audit as one JSON line: every field in order, "key": value separated by ", ".
std::string write_host_os_audit_json(const HostOsAudit& audit);

}  // namespace kel::driver
