/*
 * Makes the box findable and collects the hosts that can be found. Settings stored beforehand take
 * effect when start builds a new beacon; a port change goes through the same path. Announcements
 * to the extra destinations are only encoded and timed here, and the caller sends them.
 */
#include "tools/kel-box-emu/box_announcer.h"

#include <memory>
#include <utility>

#include "tools/kel-box-emu/sourced_beacon_socket.h"

namespace kel::boxemu {

BoxAnnouncer::BoxAnnouncer(std::string name, uint16_t beacon_port, std::vector<emu::Endpoint> direct_targets)
    : name_(std::move(name)), beacon_port_(beacon_port), direct_targets_(std::move(direct_targets)) {}

BoxAnnouncer::~BoxAnnouncer() { stop(); }

bool BoxAnnouncer::start(uint16_t data_port, std::string* error) {
  stop();
  // Stored before the early return because announcement() needs the port even when no beacon runs.
  data_port_ = data_port;
  if (beacon_port_ == 0) return true;
  BeaconCollaborators collaborators;
  if (send_from_ != 0) collaborators.socket = std::make_shared<SourcedBeaconSocket>(send_from_);
  auto beacon = std::make_unique<DiscoveryBeacon>(name_, kStageboxKind, data_port, uint16_t{0}, std::move(collaborators));
  // The extension has to be in place before the beacon starts below.
  beacon->announce_extension = extension_;
  if (!beacon->start(beacon_port_)) {
    *error = "discovery beacon on port " + std::to_string(beacon_port_) + ": " + beacon->last_error();
    return false;
  }
  beacon_ = std::move(beacon);
  return true;
}

bool BoxAnnouncer::move(uint16_t data_port, std::string* error) {
  // Zero makes the extra destinations due at once, so they learn the new port without waiting out
  // the second.
  next_direct_ns_ = 0;
  return start(data_port, error);
}

void BoxAnnouncer::stop() {
  if (beacon_) beacon_->stop();
  beacon_.reset();
}

BeaconDatagram BoxAnnouncer::announcement() const {
  return encode_beacon_announce(kStageboxKind, data_port_, 0, 0, name_);
}

const std::vector<emu::Endpoint>& BoxAnnouncer::direct_targets_due(int64_t now_ns) {
  if (direct_targets_.empty() || now_ns < next_direct_ns_) return none_;
  // Counted from now, not from the missed due time, so a late call doesn't cause a burst of
  // catch-up announcements.
  next_direct_ns_ = now_ns + kDirectPeriodNs;
  return direct_targets_;
}

std::vector<emu::Endpoint> BoxAnnouncer::announced_hosts() const {
  std::vector<emu::Endpoint> hosts;
  if (!beacon_) return hosts;
  for (const BeaconPeer& p : beacon_->live_peers()) {
    uint32_t address = 0;
    // Peers of another kind, without a data port or with an address that isn't IPv4 text are
    // passed over.
    if (p.kind == kDirectHostKind && p.b != 0 && emu::parse_ipv4(p.ip, &address)) hosts.push_back(emu::Endpoint{address, p.b});
  }
  return hosts;
}

}  // namespace kel::boxemu
