#pragma once
// The bit-exact loopback probe: the box is asked over HTTP to take part, names the port to stream
// to in a KELPBSRD datagram, checks the PRBS-31 stream we send in KELPBS01 datagrams and streams
// back; our verifiers check what comes back. The result joins the box's check and ours.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "observation/prbs_loopback_result.h"
#include "panel/diagnostics/selftest_config.h"

namespace kel::driver::selftest {

// The test-signal seed of channel k for a stream seed (before the generator's 31-bit masking).
uint32_t prbs_channel_seed(uint32_t seed, uint32_t channel);

// The port a box's KELPBSRD ready datagram names: one of 24 bytes or more that begins with
// KELPBSRD, its little-endian 32-bit port at byte 8 in 1..65535; nothing for any other.
std::optional<uint16_t> read_prbs_ready(const uint8_t* data, size_t size);

// The frame count of a KELPBS01 datagram streamed back: its head of 24 bytes (frames, a
// little-endian 16-bit count at byte 12, and channels at byte 14) followed by frames*channels
// float samples, frame-major; 0 for a datagram that is no such stream, counts no frames, carries
// another channel count than channels or is shorter than its samples.
uint16_t read_prbs_stream_frames(const uint8_t* data, size_t size, uint16_t channels);

// The box's own check from its probe reply into result (locked, compared, errors and the slip:
// "total_slip", else "slip"); true when the box says ok, locked, without errors or slip. A body
// that is not a JSON object reads as a box that is not locked.
bool read_prbs_box_reply(const std::string& body, PrbsLoopbackResult& result);

// Probes one box with frames frames of channels channels; datagrams from any other address are
// ignored and the stream goes only to the box's own address.
PrbsLoopbackResult run_prbs_loopback_probe(const BoxTarget& box, uint32_t frames, uint16_t channels, uint32_t seed,
                                           const PrbsFrameObserver& observer, const BoxPostHook& box_post);

}  // namespace kel::driver::selftest
