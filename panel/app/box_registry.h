#pragma once
// The stageboxes on the LAN, as the panel's one passive discovery listener hears them: every part
// of the panel takes its box list from here.
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "common/discovery/beacon_datagram.h"
#include "common/discovery/beacon_peer.h"
#include "common/discovery/discovery_beacon.h"
#include "common/net/interface_table_cache.h"

namespace kel::driver {

// What a registry works with; every empty member takes the system's own.
struct BoxRegistryCollaborators {
  // Makes a listener that is not started; null: a beacon named "driver-panel", kind 0, values 0 and 0.
  std::function<std::unique_ptr<DiscoveryBeacon>()> make_beacon;
  net::SteadyClockFn clock;  // the clock the beacon stamps peers with; null: the monotonic clock
  uint16_t port = kBeaconPort;
};

class BoxRegistry {
 public:
  static constexpr int64_t kBoxMaxAgeNs = 6'000'000'000;
  static constexpr uint8_t kStageboxKind = 4;
  static constexpr const char* kListenerName = "driver-panel";
  static constexpr uint8_t kListenerKind = 0;

  // A registry whose listener is not started yet.
  explicit BoxRegistry(BoxRegistryCollaborators collaborators = {});
  // Stops and destroys the listener.
  ~BoxRegistry();
  BoxRegistry(const BoxRegistry&) = delete;
  BoxRegistry& operator=(const BoxRegistry&) = delete;

  // Starts the passive listener unless a start was already tried since the last shutdown.
  void warm_up();
  // Takes the listener out and forgets that a start was tried; destroys it outside the lock.
  void shutdown();
  // The stageboxes (kind 4) heard within the last 6 s, sorted by name; starts the listener first
  // when no start was tried; empty while no listener runs (a failed start is not retried until
  // shutdown).
  std::vector<BeaconPeer> snapshot();
  // True when a box of the snapshot has exactly this address text.
  bool ip_known(const std::string& ip);
  // The distinct address texts of the snapshot, in snapshot order.
  std::vector<std::string> ips();
  // True while a listener runs.
  bool listening();

 private:
  void start_locked();

  const BoxRegistryCollaborators collaborators_;
  std::mutex mutex_;  // taken before the beacon's own lock; never held while a listener is destroyed
  std::unique_ptr<DiscoveryBeacon> beacon_;
  bool started_ = false;
};

// The process-wide registry, created on first use and never destroyed.
BoxRegistry& panel_discovery_state();

// Starts the process-wide listener once (the application calls it at launch).
void panel_api_warm_up();
// Stops and destroys the process-wide listener (the application calls it at quit); a later query
// starts it again.
void panel_api_shutdown();
// The process-wide registry's snapshot: stageboxes heard within the last 6 s, sorted by name.
std::vector<BeaconPeer> panel_box_snapshot();
// True when a box of the snapshot has exactly this address text.
bool panel_box_ip_known(const std::string& ip);
// The distinct address texts of the snapshot, in snapshot order.
std::vector<std::string> panel_box_ips();

}  // namespace kel::driver
