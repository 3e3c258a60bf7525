#include "driver/stagebox/read_side_gate.h"

#include <thread>

namespace kel::driver {

void ReadSideGate::control_acquire() {
  held_.store(true, std::memory_order_seq_cst);
  // A read that started before the gate went up finishes in bounded time (it never waits itself).
  while (reading_.load(std::memory_order_seq_cst)) std::this_thread::yield();
}

}  // namespace kel::driver
