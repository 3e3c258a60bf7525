#pragma once
// The emulators' shared address type and its text forms, in this tool's namespace.
#include "tools/emu-support/endpoint.h"

namespace kel::mixeremu {

using emu::Endpoint;
using emu::endpoint_string;
using emu::ipv4_string;
using emu::parse_endpoint;
using emu::parse_ipv4;

}  // namespace kel::mixeremu
