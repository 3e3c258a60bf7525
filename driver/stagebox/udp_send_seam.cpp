#include "driver/stagebox/udp_send_seam.h"

namespace kel::driver::udpseam {

SendToHook& test_send_to_hook() {
  static SendToHook hook = nullptr;
  return hook;
}

}  // namespace kel::driver::udpseam
