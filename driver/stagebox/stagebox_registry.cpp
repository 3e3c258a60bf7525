/*
 * Keeps one audio device per stagebox heard on the network and tells the audio host when that set
 * changes. A scan takes the config and the beacon peers, adds devices for new box names and
 * withdraws those no longer heard; the tick between scans only reports and checks geometry. Slots
 * and names are guarded by lock_, while lookups by object ID go through the atomic device_ref
 * without it. Devices taken out of a slot stay alive in withdrawn_ until the registry is
 * destroyed, so a pointer handed out earlier does not dangle before then.
 */
#include "driver/stagebox/stagebox_registry.h"

#include <sys/stat.h>

#include <algorithm>
#include <utility>

#include "common/config/driver_config.h"
#include "driver/core/driver_log.h"
#include "driver/stagebox/box_choice.h"
#include "platform/host_time.h"
#include "platform/paths.h"

namespace kel::driver {
namespace {

// The object ID Core Audio reserves for the plug-in itself; list changes are announced on it.
constexpr AudioObjectID kPlugInObject = 1;

std::string system_config_path() { return platform::paths::system_support_dir() + "/driver_config.json"; }

}  // namespace

StageboxRegistry::StageboxRegistry(AudioServerPlugInHostRef host, StageboxRegistryCollaborators collaborators)
    : host_(host),
      collaborators_(std::move(collaborators)),
      log_(collaborators_.log ? collaborators_.log : &DriverLog::instance()),
      follower_(collaborators_.interface_names) {
  if (collaborators_.config_path.empty()) collaborators_.config_path = system_config_path();
  // Slot 0 has a device from the start, with an empty node name until the first box claims it.
  auto& slot = slots_[0];
  slot.device = make_device(0);
  if (slot.device) slot.device->set_host(host_);
  slot.node.clear();
  slot.used = 1;
  // Stored last with release, so a reader without the lock that sees the pointer also sees the
  // finished setup.
  slot.device_ref.store(slot.device.get(), std::memory_order_release);
}

StageboxRegistry::~StageboxRegistry() {
  std::lock_guard<std::mutex> l(lock_);
  for (size_t k = kMaxStageboxDevices; k-- > 0;) {
    auto& slot = slots_[k];
    slot.device_ref.store(nullptr, std::memory_order_release);
    slot.node.clear();
    slot.device.reset();
  }
  withdrawn_.clear();
}

// May return null when the supplied factory does; both callers check.
std::unique_ptr<StageboxDevice> StageboxRegistry::make_device(size_t k) {
  const StageboxObjectIds ids = StageboxObjectIds::for_slot(uint32_t(k));
  if (collaborators_.make_device) return collaborators_.make_device(k, ids);
  return std::make_unique<StageboxDevice>(k, ids);
}

int64_t StageboxRegistry::now_ns() const {
  return collaborators_.steady_ns ? collaborators_.steady_ns() : int64_t(platform::monotonic_ns());
}

StageboxDevice* StageboxRegistry::device_at(size_t k) const {
  if (k >= kMaxStageboxDevices) return nullptr;
  return slots_[k].device_ref.load(std::memory_order_acquire);
}

// IDs start at 10, five to a slot: 10 to 14 belong to slot 0, and 17 gives (17 - 10) / 5 = slot 1.
// The lower bound also keeps the unsigned subtraction from wrapping.
StageboxDevice* StageboxRegistry::device_for_object(uint32_t object_id) const {
  if (object_id < 10 || object_id >= 10 + 5 * kMaxStageboxDevices) return nullptr;
  return device_at((object_id - 10) / 5);
}

void StageboxRegistry::ensure_transports_running() {
  std::lock_guard<std::mutex> l(lock_);
  for (auto& slot : slots_) {
    StageboxDevice* d = slot.device.get();
    IStageboxTransport* t = d ? d->transport() : nullptr;
    if (!t || t->is_running()) continue;
    // Without running IO the claim is cleared before the start, so the transport does not come up
    // holding the box.
    if (!d->io_running()) t->set_claim(false);
    if (IStageboxBoxLink* link = d->box_link())
      link->start_without_waiting(d->rate(), d->buffer_frames());
    else
      t->start(d->rate(), d->buffer_frames());
  }
}

// An empty name would match slot 0 while it is unnamed, so callers filter empty names first.
StageboxDevice* StageboxRegistry::find_by_node(const std::string& name) const {
  std::lock_guard<std::mutex> l(lock_);
  for (const auto& slot : slots_)
    if (slot.device && slot.node == name) return slot.device.get();
  return nullptr;
}

// Repeating a name returns its existing device. A new name goes to slot 0 if that is unnamed, else
// to the first slot not used before; null means no slot or no device.
StageboxDevice* StageboxRegistry::create_for_node(const std::string& name) {
  if (name.empty()) return nullptr;
  std::lock_guard<std::mutex> l(lock_);
  for (const auto& slot : slots_)
    if (slot.device && slot.node == name) return slot.device.get();

  auto& first = slots_[0];
  if (first.device && first.node.empty()) {
    first.device->set_identity(name);
    first.node = name;
    return first.device.get();
  }

  for (size_t k = 1; k < kMaxStageboxDevices; ++k) {
    auto& slot = slots_[k];
    // Tests used, not device: removal leaves used set, so a slot's object IDs never pass to
    // another device. A box withdrawn from slot 1 comes back in a later slot, or in slot 0 if that
    // is unnamed.
    if (slot.used) continue;
    std::unique_ptr<StageboxDevice> device = make_device(k);
    if (!device) return nullptr;
    device->set_host(host_);
    device->set_identity(name);
    slot.device = std::move(device);
    slot.node = name;
    slot.used = 1;
    slot.device_ref.store(slot.device.get(), std::memory_order_release);
    return slot.device.get();
  }
  return nullptr;
}

bool StageboxRegistry::remove_node(const std::string& name) {
  if (name.empty()) return false;
  std::lock_guard<std::mutex> l(lock_);
  auto& first = slots_[0];
  if (first.device && first.node == name) {
    // Slot 0 keeps its device and its published pointer; only the name goes, which makes it
    // available to the next new box.
    first.device->force_stop();
    first.node.clear();
    first.device->set_identity("");
    return true;
  }
  for (size_t k = 1; k < kMaxStageboxDevices; ++k) {
    auto& slot = slots_[k];
    if (!slot.device || slot.node != name) continue;
    slot.device->force_stop();
    // Cleared before the transport stops, so new lookups by ID already get null during the
    // teardown.
    slot.device_ref.store(nullptr, std::memory_order_release);
    if (IStageboxTransport* t = slot.device->transport()) t->stop();
    // Parked rather than destroyed, because a caller of device_at may still hold the raw pointer.
    withdrawn_.push_back(std::move(slot.device));
    slot.node.clear();
    return true;
  }
  return false;
}

// Includes an empty string while slot 0 is unnamed.
std::vector<std::string> StageboxRegistry::node_names() const {
  std::lock_guard<std::mutex> l(lock_);
  std::vector<std::string> names;
  for (const auto& slot : slots_)
    if (slot.device) names.push_back(slot.node);
  return names;
}

// Reloads on the first call, when the file appears or disappears, or when its modification time
// differs. The config_ fields are used without lock_, so calls must not overlap.
void StageboxRegistry::reload_config_if_changed() {
  const std::string& path = collaborators_.config_path;
  struct stat st{};
  const bool exists = ::lstat(path.c_str(), &st) == 0;
  bool changed = !config_scanned_ || exists != config_existed_;
  if (exists) {
    if (st.st_mtim.tv_sec != config_mtime_.tv_sec || st.st_mtim.tv_nsec != config_mtime_.tv_nsec) changed = true;
    config_mtime_ = st.st_mtim;
  }
  config_scanned_ = true;
  config_existed_ = exists;
  if (!changed) return;

  const DriverConfig config = load_driver_config(path);
  {
    std::lock_guard<std::mutex> l(lock_);
    for (auto& slot : slots_)
      if (IStageboxBoxLink* link = slot.device ? slot.device->box_link() : nullptr)
        link->set_interface_name(config.stagebox_interface);
  }
  log_->logf("Stagebox: порт из настроек — %s",
             config.stagebox_interface.empty() ? "любой" : config.stagebox_interface.c_str());
}

std::vector<BeaconPeer> StageboxRegistry::scan_peers() {
  if (collaborators_.bridge_peers) {
    // An answer from the bridge is final even if the list is empty; slot 0's link is asked only
    // when there is none.
    if (auto peers = collaborators_.bridge_peers()) return std::move(*peers);
  }
  std::vector<BeaconPeer> peers;
  std::lock_guard<std::mutex> l(lock_);
  StageboxDevice* first = slots_[0].device.get();
  if (IStageboxBoxLink* link = first ? first->box_link() : nullptr) link->beacon_peers(&peers);
  return peers;
}

void StageboxRegistry::check_geometries() {
  std::lock_guard<std::mutex> l(lock_);
  for (auto& slot : slots_) {
    StageboxDevice* d = slot.device.get();
    IStageboxTransport* t = d ? d->transport() : nullptr;
    if (!t) continue;
    // The counter is read before the geometry. A change in between then leaves the older number
    // with the device, and the next check comes due; the reverse order could miss it.
    const uint64_t generation = t->geometry_generation();
    if (d->geometry_check_due(generation)) d->check_geometry(t->geometry(), generation);
  }
}

void StageboxRegistry::scan() {
  reload_config_if_changed();

  const int64_t now = now_ns();
  {
    std::lock_guard<std::mutex> l(lock_);
    for (auto& slot : slots_) {
      StageboxDevice* d = slot.device.get();
      if (!d || !d->transport()) continue;
      d->follow_beacon(follower_, now);
      d->report_first_audio();
      d->dump_diagnostics();
      d->publish_telemetry(d->io_running());
    }
  }

  // Both calls take lock_ themselves and std::mutex is not recursive, so the block above must have
  // ended.
  ensure_transports_running();
  check_geometries();

  const std::vector<BeaconPeer> peers = scan_peers();
  bool changed = false;
  std::vector<std::string> fresh;
  for (const auto& peer : peers) {
    if (peer.kind != kStageboxBeaconKind || now - peer.last_seen > kBoxHeardWindowNs || peer.name.empty()) continue;
    // Listed before any device is made, so a box created in this scan survives the removal pass
    // below.
    fresh.push_back(peer.name);
    if (find_by_node(peer.name)) continue;
    if (create_for_node(peer.name)) {
      log_->logf("Stagebox: новое устройство для узла %s", peer.name.c_str());
      changed = true;
    } else {
      log_->logf("Stagebox: узел %s — блоков ID больше нет (kMaxStageboxDevices)", peer.name.c_str());
    }
  }
  // Walks a copy of the names, since remove_node locks and edits the slots. Removal follows
  // creation, so a box replacing another in the same scan cannot inherit slot 0 from it.
  for (const auto& name : node_names()) {
    if (name.empty() || std::find(fresh.begin(), fresh.end(), name) != fresh.end()) continue;
    if (remove_node(name)) {
      log_->logf("Stagebox: узел %s пропал — устройство снято", name.c_str());
      changed = true;
    }
  }

  // One notification covers the whole scan, sent with lock_ released and the slots already final.
  if (changed && host_ && host_->PropertiesChanged) {
    const AudioObjectPropertyAddress addresses[2] = {
        {kAudioPlugInPropertyDeviceList, kAudioObjectPropertyScopeGlobal, 0},
        {kAudioObjectPropertyOwnedObjects, kAudioObjectPropertyScopeGlobal, 0},
    };
    host_->PropertiesChanged(host_, kPlugInObject, 2, addresses);
  }
}

void StageboxRegistry::tick() {
  // Runs before the lock is taken because it locks for itself.
  check_geometries();
  std::lock_guard<std::mutex> l(lock_);
  for (auto& slot : slots_) {
    StageboxDevice* d = slot.device.get();
    if (!d) continue;
    if (d->statistics_due()) d->report_statistics();
    d->report_io_notices();
    d->announce_latency_changes();
  }
}

}  // namespace kel::driver
