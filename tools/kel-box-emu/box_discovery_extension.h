#pragma once
// The bytes a box appends to its discovery announcement: its input and output channel counts
// (big-endian 16-bit each) and its 8-byte node id.
#include <array>
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "tools/kel-box-emu/box_options.h"

namespace kel::boxemu {

// The 8 bytes of 16 hexadecimal digits (either case); no value for anything else.
std::optional<std::array<uint8_t, 8>> parse_node_id(std::string_view hex);

// The 12 extension bytes when --announce-channels or --node-id was given (counts 0 without the
// first, id 0 without the second); empty otherwise.
std::vector<uint8_t> box_discovery_extension(const BoxOptions& options);

}  // namespace kel::boxemu
