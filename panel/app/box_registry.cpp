/*
 * Keeps one passive discovery listener and answers box queries from the peers it has heard.
 * Queries go through snapshot(), which starts the listener on demand, copies the peers under the
 * mutex, then filters and sorts the copy unlocked. The free functions at the end forward to a
 * single shared registry.
 */
#include "panel/app/box_registry.h"

#include <algorithm>
#include <utility>

#include "platform/host_time.h"

namespace kel::driver {
namespace {

BoxRegistryCollaborators with_defaults(BoxRegistryCollaborators c) {
  if (!c.make_beacon)
    c.make_beacon = [] {
      return std::make_unique<DiscoveryBeacon>(BoxRegistry::kListenerName, BoxRegistry::kListenerKind, 0, 0);
    };
  // Peer ages are this clock minus the beacon's stamps, so a replacement must share the beacon's
  // time base.
  if (!c.clock) c.clock = [] { return platform::monotonic_ns(); };
  return c;
}

}  // namespace

BoxRegistry::BoxRegistry(BoxRegistryCollaborators collaborators) : collaborators_(with_defaults(std::move(collaborators))) {}

BoxRegistry::~BoxRegistry() { shutdown(); }

void BoxRegistry::start_locked() {
  if (started_) return;
  // Set before the attempt, so a null or failed beacon also counts as tried and later queries
  // don't repeat it.
  started_ = true;
  std::unique_ptr<DiscoveryBeacon> beacon = collaborators_.make_beacon();
  if (!beacon) return;
  // Must be set before start().
  beacon->passive = true;
  if (beacon->start(collaborators_.port)) beacon_ = std::move(beacon);
}

void BoxRegistry::warm_up() {
  std::lock_guard<std::mutex> lock(mutex_);
  start_locked();
}

void BoxRegistry::shutdown() {
  std::unique_ptr<DiscoveryBeacon> old;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    old = std::move(beacon_);
    started_ = false;
  }
  // The beacon is destroyed here, after the lock is released, so queries on other threads don't
  // wait for it.
  old.reset();
}

std::vector<BeaconPeer> BoxRegistry::snapshot() {
  std::vector<BeaconPeer> peers;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    start_locked();
    if (!beacon_) return {};
    peers = beacon_->all_peers();
  }
  const int64_t now = int64_t(collaborators_.clock());
  // The limit is inclusive: a box last heard at 10 s is kept at 16 s and dropped one nanosecond
  // later.
  std::erase_if(peers, [now](const BeaconPeer& p) { return p.kind != kStageboxKind || now - p.last_seen > kBoxMaxAgeNs; });
  std::sort(peers.begin(), peers.end(), [](const BeaconPeer& x, const BeaconPeer& y) { return x.name < y.name; });
  return peers;
}

bool BoxRegistry::ip_known(const std::string& ip) {
  const std::vector<BeaconPeer> boxes = snapshot();
  return std::any_of(boxes.begin(), boxes.end(), [&](const BeaconPeer& p) { return p.ip == ip; });
}

std::vector<std::string> BoxRegistry::ips() {
  std::vector<std::string> out;
  for (const BeaconPeer& p : snapshot())
    if (std::find(out.begin(), out.end(), p.ip) == out.end()) out.push_back(p.ip);
  return out;
}

bool BoxRegistry::listening() {
  std::lock_guard<std::mutex> lock(mutex_);
  return beacon_ != nullptr;
}

BoxRegistry& panel_discovery_state() {
  // A leaked pointer has no destructor run at exit, so threads still running then can use the
  // registry.
  static BoxRegistry* const state = new BoxRegistry();
  return *state;
}

void panel_api_warm_up() { panel_discovery_state().warm_up(); }
void panel_api_shutdown() { panel_discovery_state().shutdown(); }
std::vector<BeaconPeer> panel_box_snapshot() { return panel_discovery_state().snapshot(); }
bool panel_box_ip_known(const std::string& ip) { return panel_discovery_state().ip_known(ip); }
std::vector<std::string> panel_box_ips() { return panel_discovery_state().ips(); }

}  // namespace kel::driver
