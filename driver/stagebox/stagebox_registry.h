#pragma once
#include <array>
#include <atomic>
#include <cstddef>
#include <ctime>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "common/discovery/beacon_peer.h"
#include "driver/stagebox/beacon_follower.h"
#include "driver/stagebox/stagebox_device.h"
#include "driver/stagebox/stagebox_registry_collaborators.h"
#include "platform/coreaudio/plugin_interface.h"

namespace kel::driver {

constexpr size_t kMaxStageboxDevices = 4;

// One place for a stagebox device; slot k serves object IDs 10+5k .. 14+5k.
struct StageboxSlot {
  std::unique_ptr<StageboxDevice> device;
  std::atomic<StageboxDevice*> device_ref{nullptr};  // published for lock-free lookups
  std::string node;
  uint8_t used = 0;  // set when a device is first placed; never cleared
};

// The plug-in's stagebox devices (at most four) and their periodic work: the 2 s scan that follows
// the configuration file, the boxes' beacons and the transports, and the 100 ms tick.
class StageboxRegistry {
 public:
  // Slot 0 gets its device at once; the host is handed to every device.
  explicit StageboxRegistry(AudioServerPlugInHostRef host, StageboxRegistryCollaborators collaborators = {});
  // Destroys the devices of slots 3, 2, 1, 0 in turn, then the removed ones.
  ~StageboxRegistry();
  StageboxRegistry(const StageboxRegistry&) = delete;
  StageboxRegistry& operator=(const StageboxRegistry&) = delete;

  // The device of slot k, or null when the slot is empty (lock-free).
  StageboxDevice* device_at(size_t k) const;
  // The device whose block contains this object ID, or null.
  StageboxDevice* device_for_object(uint32_t object_id) const;

  // Starts every device transport that is not running; a failed start is tried again at the next scan.
  void ensure_transports_running();
  // The 2 s scan of the main queue.
  void scan();
  // The 100 ms tick of the main queue: geometry checks, statistics, IO notices and stream latency changes.
  void tick();

  // The device serving a box name, or null.
  StageboxDevice* find_by_node(const std::string& name) const;
  // The device for a box name: the existing one, slot 0 when it is unassigned, else a new device in
  // a slot never used before; null when the name is empty or no ID block is left.
  StageboxDevice* create_for_node(const std::string& name);
  // Takes a box name off its device: slot 0 is unassigned, a device of slots 1..3 is stopped and
  // withdrawn (its slot is not given out again); false when no device served the name.
  bool remove_node(const std::string& name);
  // The node of every slot holding a device, in slot order (empty names included).
  std::vector<std::string> node_names() const;

 private:
  int64_t now_ns() const;
  void reload_config_if_changed();
  std::vector<BeaconPeer> scan_peers();
  void check_geometries();
  std::unique_ptr<StageboxDevice> make_device(size_t k);

  AudioServerPlugInHostRef host_;
  StageboxRegistryCollaborators collaborators_;
  DriverLog* log_;
  BeaconFollower follower_;

  mutable std::mutex lock_;
  std::array<StageboxSlot, kMaxStageboxDevices> slots_;
  // Devices taken out of their slots; kept alive because lock-free readers may still hold them.
  std::vector<std::unique_ptr<StageboxDevice>> withdrawn_;

  // The watched configuration file as the last scan saw it (main queue only).
  bool config_scanned_ = false;
  bool config_existed_ = false;
  timespec config_mtime_{};
};

}  // namespace kel::driver
