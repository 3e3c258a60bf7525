#pragma once
#include <array>
// The box's side of the protocol, without sockets or threads: control records in (claims,
// releases, rate, echo, latency mode), status and capture audio out, the host's playback
// reassembled, counted and optionally looped back. The caller hands in every datagram with the
// time it arrived and calls tick() by next_deadline_ns(); everything leaves through IDatagramOut.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "common/wire/control_datagram.h"
#include "tools/kel-box-emu/audio_sender.h"
#include "tools/kel-box-emu/box_counters.h"
#include "tools/kel-box-emu/box_options.h"
#include "tools/kel-box-emu/box_ownership.h"
#include "tools/kel-box-emu/box_report.h"
#include "tools/kel-box-emu/box_status_builder.h"
#include "tools/kel-box-emu/capture_pacer.h"
#include "tools/emu-support/endpoint.h"
#include "tools/emu-support/datagram_fault_injector.h"
#include "tools/emu-support/i_datagram_out.h"
#include "tools/kel-box-emu/loopback_delay.h"
#include "tools/kel-box-emu/playback_receiver.h"

namespace kel::boxemu {

class BoxSession {
 public:
  // Hosts that get the status besides the claimants (senders of control records, announced hosts).
  static constexpr size_t kMaxKnownHosts = 16;
  // Capture blocks sent in one tick at most; the rest follow at the next tick.
  static constexpr size_t kMaxBlocksPerTick = 64;

  // The options must outlive the session.
  BoxSession(const BoxOptions& options, emu::IDatagramOut& out);

  // Starts the clocks: the first status at once, the capture clock at the configured rate.
  void start(int64_t now_ns);
  // Handles one datagram that arrived on the data socket from `from`.
  void handle_datagram(const uint8_t* data, size_t length, const emu::Endpoint& from, int64_t now_ns);
  // Does what is due: ownership expiry, a rate switch, status, capture blocks.
  void tick(int64_t now_ns);
  // When tick() next has something to do.
  int64_t next_deadline_ns() const;
  // Sends a datagram still held back by the faults.
  void finish();

  // The data port moved (at now_ns); the status says so at once.
  void set_data_port(uint16_t port, int64_t now_ns = 0);
  // A scheduled port move could not open the new port.
  void note_port_move_failure() { ++counters_.port_move_failures; }
  // An announcement went to an extra beacon destination.
  void note_direct_announce() { ++counters_.direct_announces; }
  // Hosts heard announcing themselves to the box (address and data port): they get the status.
  void set_announced_hosts(const std::vector<emu::Endpoint>& hosts);

  BoxReport report(int64_t now_ns) const;
  const BoxCounters& counters() const { return counters_; }
  // Kept for the last kCaptureMarks capture blocks sent: when, how many datagrams had gone to the
  // claimants by then (capture and status), and how many capture datagrams before the block, so a
  // host can tell exactly what was sent through the last datagram it took.
  static constexpr size_t kCaptureMarks = 1024;
  // The kept marks, oldest first.
  std::vector<CaptureMark> capture_marks() const;
  const BoxOwnership& ownership() const { return ownership_; }
  uint32_t rate() const { return rate_; }
  uint16_t data_port() const { return data_port_; }
  bool low_latency() const { return low_latency_; }

 private:
  struct KnownHost {
    emu::Endpoint endpoint;
    int64_t last_ns = 0;
  };

  void handle_control(const kel::driver::ControlDatagram& record, const emu::Endpoint& from, int64_t now_ns);
  void handle_playback(const uint8_t* data, size_t length, const emu::Endpoint& from, int64_t now_ns);
  void note_host(const emu::Endpoint& from, int64_t now_ns);
  void send_status();
  void send_capture(int64_t now_ns);
  void apply_rate(uint32_t rate, int64_t now_ns);
  bool in_pause(int64_t now_ns);
  bool send_to(const uint8_t* data, size_t length, const emu::Endpoint& to);
  // Sends one capture datagram to every claimant and every --capture-to endpoint.
  void send_capture_datagram(const uint8_t* data, size_t length);
  bool has_capture_listener() const;
  // Arms the scripted losses that are due.
  void arm_scripted_losses(int64_t now_ns);
  uint64_t delay_frames_at(uint32_t rate) const;

  const BoxOptions& options_;
  emu::IDatagramOut& out_;
  BoxStatusBuilder status_builder_;
  BoxOwnership ownership_;
  emu::DatagramFaultInjector faults_;
  CapturePacer pacer_;
  AudioSender sender_;
  PlaybackReceiver playback_;
  std::unique_ptr<LoopbackDelay> loopback_;
  BoxCounters counters_;

  int64_t start_ns_ = 0;
  uint16_t data_port_;
  uint32_t rate_;
  bool low_latency_;
  uint32_t pending_rate_ = 0;  // a switch under way to this rate
  int64_t switch_at_ns_ = 0;
  int64_t next_status_ns_ = 0;
  bool status_now_ = false;
  int64_t pause_start_ns_ = 0;
  int64_t pause_end_ns_ = 0;
  bool pause_counted_ = false;
  std::vector<KnownHost> known_hosts_;
  std::vector<emu::Endpoint> announced_hosts_;
  std::vector<emu::Endpoint> targets_;  // scratch: this status's destinations
  size_t next_block_loss_ = 0;     // index into options_.lose_blocks
  size_t next_slice_loss_ = 0;     // index into options_.lose_slices
  uint64_t blocks_to_lose_ = 0;
  int32_t slice_channel_to_lose_ = -1;  // -1: none armed
  int64_t last_release_ns_ = 0;
  std::array<CaptureMark, kCaptureMarks> capture_marks_{};
  size_t capture_mark_count_ = 0;  // marks ever taken
  uint64_t claimant_datagrams_ = 0;  // capture and status datagrams sent to claimants
  uint64_t claimant_capture_datagrams_ = 0;  // capture datagrams sent to at least one claimant
  int64_t port_moved_ns_ = 0;
  int64_t first_claim_after_move_ns_ = 0;
};

}  // namespace kel::boxemu
