#pragma once
// The box's discovery side: a kind 4 discovery beacon on the beacon port announcing the box's
// name and data port (a = data port, b = 0), single announcements to extra destinations once a
// second, and the hosts that announce themselves to the box (kind 5: address and data port b).
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "common/discovery/beacon_datagram.h"
#include "common/discovery/discovery_beacon.h"
#include "tools/emu-support/endpoint.h"

namespace kel::boxemu {

class BoxAnnouncer {
 public:
  static constexpr uint8_t kStageboxKind = 4;
  static constexpr uint8_t kDirectHostKind = 5;
  static constexpr int64_t kDirectPeriodNs = 1'000'000'000;

  // beacon_port 0: no discovery beacon (the extra destinations still get announcements).
  BoxAnnouncer(std::string name, uint16_t beacon_port, std::vector<emu::Endpoint> direct_targets);
  ~BoxAnnouncer();

  // The local address (network byte order, 0: the routing table's choice) the beacon sends from,
  // from the next start on.
  void set_send_from(uint32_t address) { send_from_ = address; }
  // Bytes appended to every announcement of the beacon from the next start on.
  void set_extension(std::vector<uint8_t> extension) { extension_ = std::move(extension); }
  // Starts the beacon for the data port; false with an error text when it cannot start (the box
  // runs on without it).
  bool start(uint16_t data_port, std::string* error);
  // Announces the new data port from now on (a new beacon replaces the old one).
  bool move(uint16_t data_port, std::string* error);
  void stop();

  // The 77-byte announcement for the present data port.
  BeaconDatagram announcement() const;
  // The extra destinations, when their announcement is due at now (then the next is a second later).
  const std::vector<emu::Endpoint>& direct_targets_due(int64_t now_ns);
  int64_t next_direct_ns() const { return next_direct_ns_; }
  // Hosts heard announcing themselves within the last 3 s: their address and data port.
  std::vector<emu::Endpoint> announced_hosts() const;

 private:
  const std::string name_;
  const uint16_t beacon_port_;
  const std::vector<emu::Endpoint> direct_targets_;
  uint32_t send_from_ = 0;
  const std::vector<emu::Endpoint> none_;
  uint16_t data_port_ = 0;
  int64_t next_direct_ns_ = 0;
  std::vector<uint8_t> extension_;
  std::unique_ptr<DiscoveryBeacon> beacon_;
};

}  // namespace kel::boxemu
