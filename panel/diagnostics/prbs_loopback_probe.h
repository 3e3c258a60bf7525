#pragma once
// The bit-exact loopback probe: the box is asked over HTTP to take part, names the port to stream
// to in a KELPBSRD datagram, checks the PRBS-31 stream we send in KELPBS01 datagrams and streams
// back; our verifiers check what comes back. The result joins the box's check and ours.
#include <cstdint>

#include "observation/prbs_loopback_result.h"
#include "panel/diagnostics/selftest_config.h"

namespace kel::driver::selftest {

// The test-signal seed of channel k for a stream seed (before the generator's 31-bit masking).
uint32_t prbs_channel_seed(uint32_t seed, uint32_t channel);

// Probes one box with frames frames of channels channels; datagrams from any other address are
// ignored and the stream goes only to the box's own address.
PrbsLoopbackResult run_prbs_loopback_probe(const BoxTarget& box, uint32_t frames, uint16_t channels, uint32_t seed,
                                           const PrbsFrameObserver& observer, const BoxPostHook& box_post);

}  // namespace kel::driver::selftest
