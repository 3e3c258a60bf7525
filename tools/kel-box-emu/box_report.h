#pragma once
// What the emulator reports: its identity and state, and everything it counted; as JSON (written
// by hand) and as a short text summary.
#include <cstdint>
#include <string>
#include <vector>

#include "tools/kel-box-emu/box_counters.h"
#include "tools/kel-box-emu/box_ownership.h"
#include "tools/emu-support/datagram_fault_injector.h"
#include "tools/kel-box-emu/playback_receiver.h"

namespace kel::boxemu {

// How many datagrams had gone to the claimants when a capture block was sent, and where the block's
// own datagrams stand among the capture datagrams: the one that starts at channel c is capture
// datagram number capture_before + c / slice_channels + 1.
struct CaptureMark {
  int64_t at_ns = 0;            // the box's monotonic clock
  uint64_t sent = 0;            // capture and status datagrams sent to claimants so far
  uint32_t sequence = 0;        // the block's sequence
  uint64_t capture_before = 0;  // capture datagrams sent to claimants before the block
  uint16_t slice_channels = 0;  // channels of each of the block's datagrams (the last may hold fewer)

  // Capture datagrams sent to claimants through the block's datagram that starts at first_channel;
  // 0 when the block had no datagram.
  uint64_t sent_through(uint16_t first_channel) const {
    return slice_channels == 0 ? 0 : capture_before + first_channel / slice_channels + 1;
  }
};

struct BoxReport {
  std::string name;
  std::string model;
  std::string card;
  uint16_t data_port = 0;
  uint32_t rate = 0;
  uint16_t inputs = 0;
  uint16_t outputs = 0;
  bool low_latency = false;
  uint16_t frames = 0;
  uint32_t capture_sequence = 0;  // next capture sequence number
  int64_t elapsed_ms = 0;
  OwnerReport owner;
  std::vector<Claimant> claimants;
  BoxCounters counters;
  emu::DatagramFaultCounts faults;
  PlaybackCounts playback;
  PlaybackShape playback_shape;
  bool loopback = false;
  uint64_t loopback_delay_frames = 0;
  uint64_t loopback_frames_written = 0;
  uint64_t loopback_resyncs = 0;
  // Moments on the box's monotonic clock (ns; 0 = not yet): the last release received, the data
  // port move, and the first claim after the move.
  int64_t last_release_ns = 0;
  int64_t port_moved_ns = 0;
  int64_t first_claim_after_move_ns = 0;
  std::vector<CaptureMark> capture_marks;  // oldest first
};

// The report as one JSON object (no trailing newline).
std::string report_json(const BoxReport& report);
// A few lines for people.
std::string report_summary(const BoxReport& report);
// One line for people, once a second while the box runs: owner, capture sent, playback received.
std::string report_progress_line(const BoxReport& report);
// Writes text to path through a temporary file in the same folder and a rename; false with an error text.
bool write_report_file(const std::string& path, const std::string& text, std::string* error);

}  // namespace kel::boxemu
