#pragma once
#include "driver/stagebox/i_cancellable_wait.h"

namespace kel::driver {

// The cancellable wait on the steady clock.
class SteadyCancellableWait final : public ICancellableWait {
 public:
  bool wait(std::condition_variable& cv, std::unique_lock<std::mutex>& lock, uint64_t delay_ns,
            const std::function<bool()>& cancelled) override;

  // The process-wide instance.
  static SteadyCancellableWait& instance();
};

}  // namespace kel::driver
