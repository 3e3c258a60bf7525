/*
 * Hands out one function-local static, built on the first call.
 */
#include "driver/stagebox/udp_send_seam.h"

namespace kel::driver::udpseam {

std::atomic<SendToHook>& test_send_to_hook() {
  static std::atomic<SendToHook> hook{nullptr};
  return hook;
}

}  // namespace kel::driver::udpseam
