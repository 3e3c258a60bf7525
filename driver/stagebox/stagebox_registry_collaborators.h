#pragma once
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/discovery/beacon_peer.h"
#include "driver/stagebox/interface_name_lookup.h"
#include "driver/stagebox/stagebox_object_ids.h"

namespace kel::driver {

class DriverLog;
class StageboxDevice;

// What a stagebox registry works with; every empty member takes the system's own.
struct StageboxRegistryCollaborators {
  // Builds the device of a slot; null: a device that builds its own UDP transport.
  std::function<std::unique_ptr<StageboxDevice>(size_t index, StageboxObjectIds ids)> make_device;
  // The configuration file the scan watches; empty: the system-wide driver_config.json.
  std::string config_path;
  // Steady nanoseconds; null: the monotonic clock.
  std::function<int64_t()> steady_ns;
  // The peers heard by the network bridge's discovery, or no value when no bridge object exists
  // (the scan then asks slot 0's transport); null: no bridge object.
  std::function<std::optional<std::vector<BeaconPeer>>()> bridge_peers;
  // Interface names for the box choice.
  InterfaceNameLookup interface_names;
  // The log; null: the process-wide driver log.
  DriverLog* log = nullptr;
};

}  // namespace kel::driver
