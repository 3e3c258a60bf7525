#pragma once
// The box's data socket is the emulators' UDP port.
#include "tools/emu-support/udp_port.h"

namespace kel::boxemu {

using DataSocket = emu::UdpPort;

}  // namespace kel::boxemu
