#pragma once
#include <array>
#include <atomic>
#include <cstddef>
#include <memory>
#include <mutex>
#include <string>

#include "driver/stagebox/stagebox_device.h"
#include "platform/coreaudio/plugin_interface.h"

namespace kel::driver {

constexpr size_t kMaxStageboxDevices = 4;

// One place for a stagebox device; slot k serves object IDs 10+5k .. 14+5k.
struct StageboxSlot {
  std::unique_ptr<StageboxDevice> device;
  std::atomic<StageboxDevice*> device_ref{nullptr};  // published for lock-free lookups
  std::string node;
  uint8_t used = 0;
};

// The plug-in's stagebox devices (at most four) and their periodic work.
class StageboxRegistry {
 public:
  explicit StageboxRegistry(AudioServerPlugInHostRef host);
  ~StageboxRegistry();
  StageboxRegistry(const StageboxRegistry&) = delete;
  StageboxRegistry& operator=(const StageboxRegistry&) = delete;

  // The device of slot k, or null when the slot is empty (lock-free).
  StageboxDevice* device_at(size_t k) const;
  // The device whose block contains this object ID, or null.
  StageboxDevice* device_for_object(uint32_t object_id) const;

  // Starts every device transport that is not running.
  void ensure_transports_running();
  // The 2 s scan of the main queue.
  void scan();
  // The 100 ms tick of the main queue.
  void tick();

 private:
  AudioServerPlugInHostRef host_;
  mutable std::mutex lock_;
  std::array<StageboxSlot, kMaxStageboxDevices> slots_;
};

}  // namespace kel::driver
