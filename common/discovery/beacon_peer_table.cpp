/*
 * Keeps the peers heard in a map keyed by name, with each operation holding the one mutex for its
 * whole length. Announcements insert or overwrite entries, while round-trip times arrive
 * separately and touch only entries that already exist. Age is judged on reading: a silent peer
 * drops out of live() but stays in all() until an eviction takes it.
 */
#include "common/discovery/beacon_peer_table.h"

#include <utility>

namespace kel {

// A capacity of 0 becomes 1, so the eviction in record_announce always has an entry to erase.
BeaconPeerTable::BeaconPeerTable(size_t capacity) : capacity_(capacity > 0 ? capacity : 1) {}

void BeaconPeerTable::record_announce(const BeaconPeer& parsed, std::string ip, uint32_t ifindex, int64_t now_ns) {
  std::lock_guard<std::mutex> lock(mutex);
  auto it = peers.find(parsed.name);
  if (it == peers.end()) {
    if (peers.size() >= capacity_) {
      auto stalest = peers.begin();
      for (auto p = peers.begin(); p != peers.end(); ++p) {
        if (p->second.last_seen < stalest->second.last_seen) stalest = p;
      }
      peers.erase(stalest);
    }
    it = peers.emplace(parsed.name, BeaconPeer{}).first;
  }
  BeaconPeer& peer = it->second;
  // Assigning the whole struct would bring in the parsed rtt_ms, so the measured one is carried
  // across.
  const double rtt = peer.rtt_ms;
  peer = parsed;
  peer.rtt_ms = rtt;
  peer.ip = std::move(ip);
  peer.ifindex = ifindex;
  peer.last_seen = now_ns;
}

bool BeaconPeerTable::store_rtt(std::string_view name, double rtt_ms) {
  std::lock_guard<std::mutex> lock(mutex);
  const auto it = peers.find(name);
  if (it == peers.end()) return false;
  it->second.rtt_ms = rtt_ms;
  return true;
}

std::vector<BeaconPeer> BeaconPeerTable::live(int64_t now_ns) const {
  std::lock_guard<std::mutex> lock(mutex);
  std::vector<BeaconPeer> out;
  for (const auto& [name, peer] : peers) {
    if (now_ns - peer.last_seen <= kBeaconLiveWindowNs) out.push_back(peer);
  }
  return out;
}

std::vector<BeaconPeer> BeaconPeerTable::all() const {
  std::lock_guard<std::mutex> lock(mutex);
  std::vector<BeaconPeer> out;
  out.reserve(peers.size());
  for (const auto& [name, peer] : peers) out.push_back(peer);
  return out;
}

size_t BeaconPeerTable::size() const {
  std::lock_guard<std::mutex> lock(mutex);
  return peers.size();
}

}  // namespace kel
