#pragma once
// Where the emulator's datagrams leave, in this tool's namespace.
#include "tools/emu-support/i_datagram_out.h"

namespace kel::mixeremu {

using emu::IDatagramOut;

}  // namespace kel::mixeremu
