/*
 * Lays out a channel name datagram in a zeroed buffer: the magic, the channel number low byte
 * first, a direction byte, then the name from byte 8.
 */
#include "tools/kel-mixer-emu/channel_name_datagram.h"

#include <algorithm>
#include <cstring>

namespace kel::mixeremu {

ChannelNameDatagram encode_channel_name(uint16_t channel, bool input, std::string_view name) {
  ChannelNameDatagram d{};
  const uint32_t magic = kChannelNameMagic;
  std::memcpy(d.data(), &magic, 4);
  d[4] = uint8_t(channel & 0xFF);
  d[5] = uint8_t(channel >> 8);
  d[6] = input ? 1 : 0;
  // A 50-byte name loses its last two bytes, so the copy never runs past byte 56, the datagram's
  // end.
  std::memcpy(d.data() + 8, name.data(), std::min(name.size(), kChannelNameField));
  return d;
}

}  // namespace kel::mixeremu
