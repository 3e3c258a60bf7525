#include "driver/stagebox/stagebox_registry.h"

namespace kel::driver {

StageboxRegistry::StageboxRegistry(AudioServerPlugInHostRef host) : host_(host) {
  auto& slot = slots_[0];
  slot.device = std::make_unique<StageboxDevice>(0, StageboxObjectIds::for_slot(0));
  slot.device->set_host(host_);
  slot.node.clear();
  slot.used = 1;
  slot.device_ref.store(slot.device.get(), std::memory_order_release);
}

StageboxRegistry::~StageboxRegistry() {
  for (size_t k = kMaxStageboxDevices; k-- > 0;) {
    auto& slot = slots_[k];
    slot.device_ref.store(nullptr, std::memory_order_release);
    slot.node.clear();
    slot.device.reset();
  }
}

StageboxDevice* StageboxRegistry::device_at(size_t k) const {
  if (k >= kMaxStageboxDevices) return nullptr;
  return slots_[k].device_ref.load(std::memory_order_acquire);
}

StageboxDevice* StageboxRegistry::device_for_object(uint32_t object_id) const {
  if (object_id < 10 || object_id >= 10 + 5 * kMaxStageboxDevices) return nullptr;
  return device_at((object_id - 10) / 5);
}

void StageboxRegistry::ensure_transports_running() {}

void StageboxRegistry::scan() {}

void StageboxRegistry::tick() {}

}  // namespace kel::driver
