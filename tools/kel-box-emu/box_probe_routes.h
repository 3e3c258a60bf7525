#pragma once
// The box's self-test probes behind POST /api/v1/probe: "udp_echo" sends a paced burst of
// KELPROBE datagrams marked with the requested DSCP to the asking host; "prbs_loopback" announces
// a port in a KELPBSRD datagram, checks the host's KELPBS01 test-signal stream and sends it back.
// Scripted faults damage what goes back: loss, reorder, corrupt, no-dscp, flip, slip, no-ready.
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kel::boxemu {

// True when name is one of the probe faults.
bool is_probe_fault(std::string_view name);

// Status and JSON body for one probe request (query: the text after '?'); peer_address is the
// asking host and local_address the box's address it asked (both network order; the probe's
// datagrams leave from there). 405 for another method, 409 while the box streams, 400 for a bad query.
// With realtime the burst is paced by a thread under the real-time policy.
std::pair<int, std::string> box_probe_reply(const std::string& method, const std::string& query, uint32_t peer_address,
                                            uint32_t local_address, bool streaming,
                                            const std::vector<std::string>& faults, bool realtime);

}  // namespace kel::boxemu
