#pragma once
// The emulator's socket toward the bridge is the emulators' UDP port.
#include "tools/emu-support/udp_port.h"

namespace kel::mixeremu {

using emu::UdpPort;

}  // namespace kel::mixeremu
