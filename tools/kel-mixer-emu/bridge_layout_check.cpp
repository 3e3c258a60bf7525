/*
 * Checks datagrams from the bridge strictly against the expected layout and returns a short tag
 * for the first rule broken. The checks run from the outside in: length and magic first, then the
 * version, then fields whose meaning depends on these. Reordering them could read beyond the data
 * or change which tag is reported.
 */
#include "tools/kel-mixer-emu/bridge_layout_check.h"

#include <cstring>

#include "common/wire/audio_packetizer.h"
#include "common/wire/node_status_datagram.h"

namespace kel::mixeremu {
namespace kd = kel::driver;

namespace {

uint16_t u16_at(const uint8_t* d, size_t offset) { return uint16_t(d[offset] | d[offset + 1] << 8); }
// The copy avoids an unaligned 32-bit read and takes the bytes in host order.
uint32_t u32_at(const uint8_t* d, size_t offset) {
  uint32_t v;
  std::memcpy(&v, d + offset, 4);
  return v;
}

bool all_zero(const uint8_t* d, size_t from, size_t to) {
  for (size_t i = from; i < to; ++i) {
    if (d[i] != 0) return false;
  }
  return true;
}

bool has_nul(const uint8_t* d, size_t from, size_t to) { return std::memchr(d + from, 0, to - from) != nullptr; }

}  // namespace

std::string_view check_bridge_audio(const uint8_t* data, size_t length, kd::AudioDatagram* out) {
  if (data == nullptr || length < kd::kAudioHeaderSize) return "audio_short";
  kd::AudioDatagramHeader h;
  std::memcpy(&h, data, sizeof h);
  if (h.magic != kd::kAudioMagicKel2) return "audio_magic";
  if (h.version != kd::kAudioDatagramVersion) return "audio_version";
  if (h.channels == 0 || h.frames == 0) return "audio_empty";
  if (length != kd::audio_datagram_length(h.channels, h.frames)) return "audio_length";
  // The sum is formed in 32 bits, so a first channel near 65535 cannot wrap and pass as a valid
  // slice.
  if (h.total_channels == 0 || uint32_t(h.first_channel) + h.channels > h.total_channels) return "audio_slice";
  const bool stamped = (h.flags & kd::FLAG_TIMESTAMP_VALID) != 0;
  // No other flag may be set, and the timestamp flag must be set exactly when the timestamp is
  // non-zero.
  if ((h.flags & ~kd::FLAG_TIMESTAMP_VALID) != 0 || stamped != (h.timestamp_ns != 0)) return "audio_flags";
  if (h.sample_rate == 0) return "audio_rate";
  // Slices start at multiples of the full width, and only the last may be narrower. With a width
  // of 8, 20 channels are cut at 0, 8 and 16, the last slice holding 4.
  const uint16_t width = kd::channels_per_datagram(h.sender_mtu, h.frames);
  if (width == 0 || h.channels > width || h.first_channel % width != 0 ||
      (h.channels < width && h.first_channel + h.channels != h.total_channels)) {
    return "audio_slicing";
  }
  // out is handed on only here, so a datagram refused above leaves it untouched.
  if (kd::parse_audio_datagram(data, length, out) != kd::AudioParseStatus::Ok) return "audio_length";
  return "";
}

std::string_view check_bridge_status(const uint8_t* d, size_t length) {
  using kd::NodeStatusDatagram;
  // The fixed offsets used below depend on this exact length.
  if (d == nullptr || length != kd::kNodeStatusSize) return "status_length";
  if (u32_at(d, 0) != kd::kNodeStatusMagic) return "status_magic";
  const uint32_t version = u32_at(d, 4);
  if (version != kd::kNodeStatusVersionNoUid && version != kd::kNodeStatusVersionWithUid) return "status_version";
  if ((d[8] & ~(kd::kNodeStatusFlagGoodbye | kd::kNodeStatusFlagInputRead)) != 0) return "status_flags";
  const uint8_t clients = d[9];
  if (clients > kd::kNodeStatusMaxClients) return "status_clients";
  for (size_t k = 0; k < kd::kNodeStatusMaxClients; ++k) {
    const size_t at = offsetof(NodeStatusDatagram, clients) + 52 * k;
    // Each entry takes 52 bytes. One in use needs a terminator within its first 48, while one
    // beyond the client count must be zero throughout.
    if (k < clients ? !has_nul(d, at, at + 48) : !all_zero(d, at, at + 52)) return "status_clients";
  }
  if (d[43] != 0) return "status_name";
  if (u32_at(d, 316) != u32_at(d, 320) || u32_at(d, 316) > 256) return "status_channel_count";
  if (d[324] != 0 || d[325] != 1 || u16_at(d, 326) != 1500 || u16_at(d, 372) != 0 || u16_at(d, 416) != 0xFFFF ||
      d[469] != 1 || d[529] != 1) {
    return "status_fixed";
  }
  if (!all_zero(d, 252, 284)) return "status_reserved_bitmap";
  if (u16_at(d, 328) > u16_at(d, 330)) return "status_window";
  if (d[397] != 0) return "status_build";
  if (version == kd::kNodeStatusVersionWithUid) {
    // The version decides bytes 398 to 415: with a uid they must hold one and end in 2, without it
    // they must all be zero.
    if (!kd::node_uid_is_set(d + 398) || d[415] != 2) return "status_uid";
  } else if (!all_zero(d, 398, 416)) {
    return "status_uid";
  }
  // The ranges exclude their end, which leaves out bytes 469 and 529, already required to be 1.
  if (!all_zero(d, 418, 469) || !all_zero(d, 470, 529) || !all_zero(d, 530, kd::kNodeStatusSize)) return "status_unlisted";
  return "";
}

}  // namespace kel::mixeremu
