#pragma once
// The 56-byte KERN datagram that names one of the bridge's channels.
#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace kel::mixeremu {

// The bytes "KERN" read as a little-endian u32.
inline constexpr uint32_t kChannelNameMagic = 0x4E52454B;
inline constexpr size_t kChannelNameDatagramSize = 56;
inline constexpr size_t kChannelNameField = 48;

using ChannelNameDatagram = std::array<uint8_t, kChannelNameDatagramSize>;

// The datagram naming channel (1..256) of the inputs (mixer server to host) or the outputs; the
// name is cut to 48 bytes (no NUL is added when it fills the field) and the rest is zero.
ChannelNameDatagram encode_channel_name(uint16_t channel, bool input, std::string_view name);

}  // namespace kel::mixeremu
