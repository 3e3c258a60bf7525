#pragma once
// What the emulator counts about the datagrams it receives and sends.
#include <cstdint>

namespace kel::boxemu {

struct BoxCounters {
  // Received on the data socket.
  uint64_t rx_datagrams = 0;
  uint64_t rx_bytes = 0;
  uint64_t rx_unknown = 0;         // neither control nor audio
  uint64_t rx_status = 0;          // KEL_ status datagrams (a box has no use for them)

  // Control records by type.
  uint64_t claims = 0;
  uint64_t releases = 0;
  uint64_t rate_requests = 0;
  uint64_t echo_requests = 0;
  uint64_t latency_mode_requests = 0;
  uint64_t playout_resets = 0;
  uint64_t control_other = 0;

  // What the claims, releases and rate requests did.
  uint64_t claims_granted = 0;
  uint64_t claims_refreshed = 0;
  uint64_t claims_denied = 0;
  uint64_t claims_table_full = 0;
  uint64_t claim_port_mismatches = 0;  // claim record's port differs from the datagram's source port
  uint64_t releases_honoured = 0;      // the owner released
  uint64_t releases_unsubscribed = 0;  // another claimant stopped taking the capture
  uint64_t releases_ignored = 0;
  uint64_t owner_expired = 0;
  uint64_t rate_requests_honoured = 0;
  uint64_t rate_requests_current = 0;   // asked for the rate already running
  uint64_t rate_requests_rejected = 0;  // not the owner, unsupported rate, or a switch under way
  uint64_t rate_switches = 0;

  // Playback from hosts other than the owner, dropped.
  uint64_t playback_foreign = 0;

  // Sent.
  uint64_t status_sent = 0;
  uint64_t echo_replies_sent = 0;
  uint64_t capture_blocks = 0;       // blocks built and offered to the faults
  uint64_t capture_datagrams = 0;    // datagrams handed to the socket (duplicates included)
  uint64_t capture_unsent_blocks = 0;  // blocks that came due with nobody to send them to
  uint64_t capture_late_max_us = 0;    // how long after its send time a block left, at most
  uint64_t direct_announces = 0;
  uint64_t send_failures = 0;
  uint64_t pauses = 0;
  uint64_t scripted_lost_blocks = 0;  // --lose-blocks
  uint64_t scripted_lost_slices = 0;  // --lose-slice
  uint64_t port_moves = 0;
  uint64_t port_move_failures = 0;
};

}  // namespace kel::boxemu
