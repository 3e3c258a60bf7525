#pragma once
// The network burst probe: the box is asked over HTTP to send a paced burst of numbered KELPROBE
// datagrams marked with the expedited-forwarding DSCP to a socket of ours, and what arrives is
// judged: count, order, payload, evenness and whether the marking survived.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "observation/network_burst_result.h"
#include "panel/diagnostics/selftest_config.h"

namespace kel::driver::selftest {

// Opens the probe's UDP socket bound toward the box (local port 0); false with error
// "socket_failed", "bind_failed" or "getsockname_failed" (socket -1, port 0) on failure.
bool open_probe_socket(const BoxTarget& box, bool send_buffer, bool receive_tos, int& socket_fd, uint16_t& port,
                       std::string* error);

// The start both probes share: refuses a box without a local address ("no_local_address") and
// opens the probe socket; false with skipped and ok (false) set when the probe cannot go on.
bool begin_probe(const BoxTarget& box, bool send_buffer, bool receive_tos, int& socket_fd, uint16_t& port,
                 std::string& skipped, bool& ok);

// Sends the probe request to the box through the test's hook when one is given, else over HTTP
// (reply cap 4 MiB); nothing when the box did not answer in timeout_ms.
std::optional<HttpReply> post_probe_request(const BoxTarget& box, const std::string& path, int timeout_ms,
                                            const BoxPostHook& box_post);

// The payload every burst datagram carries after its 24-byte head: PRBS-31 samples from
// 0x12345678 in the first (payload_bytes-24)/4 float slots, zero bytes after; empty when
// payload_bytes is 24 or less.
std::vector<uint8_t> burst_probe_payload(uint32_t payload_bytes);

// What a burst datagram says: its sequence number, and whether the bytes after its 24-byte head
// match the expected payload over the length both have.
struct BurstDatagram {
  uint32_t sequence = 0;
  bool payload_matches = true;
};

// A datagram of size bytes read as a burst datagram: one of 24 bytes or more that begins with
// KELPROBE, its little-endian sequence number at byte 8; nothing for any other.
std::optional<BurstDatagram> read_burst_datagram(const uint8_t* data, size_t size, const std::vector<uint8_t>& payload);

// The count a box's probe reply says it sent: the body's "sent" member, packets when the member
// is absent, zero or not a number (a body that is not a JSON object has none); capped at 2^32-1.
uint32_t burst_reply_sent(const std::string& body, uint32_t packets);

// Sequence numbers that arrived below the highest one seen before them.
uint32_t count_out_of_order(const std::vector<uint32_t>& sequence);

// Fills the counters, gap statistics, TOS and ok of a burst the box says it sent.
void score_burst(NetworkBurstResult& result, uint32_t sent, const std::vector<uint32_t>& sequence,
                 const std::vector<double>& gaps_us, uint32_t payload_errors, int32_t tos);

// Probes one box (pace_us clamped to 50..5000); datagrams from any other address are ignored.
NetworkBurstResult run_network_burst_probe(const BoxTarget& box, uint32_t packets, uint32_t payload_bytes,
                                           const BoxPostHook& box_post, uint32_t pace_us);

}  // namespace kel::driver::selftest
