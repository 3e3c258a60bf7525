/*
 * Converts the node id from text to bytes and lays out the optional tail of the discovery
 * announcement. The tail has a fixed layout, so a part that wasn't asked for is filled with zeros
 * and not left out.
 */
#include "tools/kel-box-emu/box_discovery_extension.h"

#include "common/text/hex_digit.h"

namespace kel::boxemu {
std::optional<std::array<uint8_t, 8>> parse_node_id(std::string_view hex) {
  // The exact length keeps the index 2 * i + 1, at most 15, inside the text.
  if (hex.size() != 16) return std::nullopt;
  std::array<uint8_t, 8> id{};
  for (size_t i = 0; i < 8; ++i) {
    const int hi = kel::text::hex_digit_value(hex[2 * i]);
    const int lo = kel::text::hex_digit_value(hex[2 * i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    id[i] = uint8_t(hi << 4 | lo);
  }
  return id;
}

std::vector<uint8_t> box_discovery_extension(const BoxOptions& options) {
  if (!options.announce_channels && !options.node_id) return {};
  const BoxRate counts = options.counts_at(options.rate);
  const uint16_t in = options.announce_channels ? counts.inputs : 0;
  const uint16_t out = options.announce_channels ? counts.outputs : 0;
  // High byte first: 258 inputs are written as 1, 2.
  std::vector<uint8_t> bytes{uint8_t(in >> 8), uint8_t(in), uint8_t(out >> 8), uint8_t(out)};
  const std::array<uint8_t, 8> id = options.node_id.value_or(std::array<uint8_t, 8>{});
  bytes.insert(bytes.end(), id.begin(), id.end());
  return bytes;
}

}  // namespace kel::boxemu
