#pragma once
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "common/discovery/beacon_peer.h"

namespace kel {

// Peers a beacon keeps at most; a new name beyond it evicts the peer heard longest ago.
constexpr size_t kMaxBeaconPeers = 1024;
// A peer is live while its last announcement is at most this old.
constexpr int64_t kBeaconLiveWindowNs = 2'999'999'999;

// The peers a discovery beacon has heard, keyed and ordered by name, bounded in size. Any thread
// may call every operation; copies are handed out so callers never hold the lock.
class BeaconPeerTable {
 public:
  explicit BeaconPeerTable(size_t capacity = kMaxBeaconPeers);

  // Records an announcement: the peer of that name takes the parsed fields (its rtt_ms stays) with
  // the sender's address text, the arrival interface and the time heard. A new name in a full
  // table first evicts the peer heard longest ago (the first in name order among equals).
  void record_announce(const BeaconPeer& parsed, std::string ip, uint32_t ifindex, int64_t now_ns);
  // Stores a round-trip time for a known peer; false (nothing stored) when the name is unknown.
  bool store_rtt(std::string_view name, double rtt_ms);
  // Copies of the peers heard at most kBeaconLiveWindowNs before now_ns, in name order.
  std::vector<BeaconPeer> live(int64_t now_ns) const;
  // Copies of every peer kept, in name order.
  std::vector<BeaconPeer> all() const;
  // How many peers are kept.
  size_t size() const;
  // The most peers kept at once.
  size_t capacity() const { return capacity_; }

 private:
  mutable std::mutex mutex;
  std::map<std::string, BeaconPeer, std::less<>> peers;
  const size_t capacity_;
};

}  // namespace kel
