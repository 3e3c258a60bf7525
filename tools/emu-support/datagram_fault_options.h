#pragma once
// The command-line options of the datagram faults, shared by the emulators.
#include <string_view>

#include "tools/emu-support/datagram_fault_injector.h"
#include "tools/emu-support/option_table.h"

namespace kel::emu {

// Rows for --drop-blocks PCT, drop_datagrams_name PCT (the program's name for dropping single
// datagrams), --duplicate PCT and --reorder PCT, each a percentage 0..100 stored in *to.
OptionTable datagram_fault_options(DatagramFaults* to, std::string_view drop_datagrams_name);

}  // namespace kel::emu
