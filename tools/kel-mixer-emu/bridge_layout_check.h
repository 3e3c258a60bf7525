#pragma once
// Layout checks of what a network bridge sends to a mixer server: its KEL2 audio datagrams and its
// 1016-byte KEL_ node status datagram. Each check names the first rule a datagram breaks.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "common/wire/audio_datagram.h"

namespace kel::mixeremu {

// Checks an audio datagram as a bridge sends it (KEL2, version 2, channel-major, exact length, a
// slice of the packetizer's width, 0x04 exactly when timestamped). Returns "" and fills *out when
// it passes, else the name of the broken rule ("audio_short", "audio_magic", "audio_version",
// "audio_empty", "audio_length", "audio_slice", "audio_flags", "audio_rate", "audio_slicing").
std::string_view check_bridge_audio(const uint8_t* data, size_t length, kel::driver::AudioDatagram* out);

// Checks a node status datagram as a bridge sends it: 1016 bytes, version 7 or 8 with the uid
// rules, the fixed values, NUL-terminated texts and every unlisted byte zero. Returns "" when it
// passes, else the name of the broken rule ("status_length", "status_magic", "status_version",
// "status_flags", "status_clients", "status_name", "status_channel_count", "status_fixed",
// "status_reserved_bitmap", "status_window", "status_build", "status_uid", "status_unlisted").
std::string_view check_bridge_status(const uint8_t* data, size_t length);

}  // namespace kel::mixeremu
