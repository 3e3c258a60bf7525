#pragma once
// The mixer server's side of the exchange with one network bridge, without sockets or threads:
// checks and counts what the bridge sends, learns its receive port from its status, and sends it
// audio (generated, or its own looped back), scheduled controls and channel names, with faults.
#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "tools/kel-mixer-emu/audio_sender.h"
#include "tools/emu-support/endpoint.h"
#include "tools/emu-support/i_datagram_out.h"
#include "tools/kel-mixer-emu/inbound_stream.h"
#include "tools/kel-mixer-emu/loopback.h"
#include "tools/kel-mixer-emu/mixer_options.h"
#include "tools/kel-mixer-emu/mixer_report.h"
#include "tools/kel-mixer-emu/tone_source.h"

namespace kel::mixeremu {

class MixerSession {
 public:
  static constexpr uint16_t kDefaultBridgePort = 6131;
  static constexpr int64_t kMaxLagNs = 100'000'000;
  static constexpr uint16_t kDefaultFrames = 64;

  // The options and the output must outlive the session.
  MixerSession(const MixerOptions& options, emu::IDatagramOut& out);

  // Starts the schedule (controls, names, sequence changes and the generated audio) at now.
  void start(int64_t now_ns);
  // Checks, counts and acts on one datagram received from `from`.
  void handle_datagram(const uint8_t* data, size_t length, const emu::Endpoint& from, int64_t now_ns);
  // Sends whatever is due at now.
  void tick(int64_t now_ns);
  // When tick() next has something to do.
  int64_t next_deadline_ns() const;
  // Sends what the reorder fault still holds.
  void finish();
  // Whether the discovery beacon runs (shown in the report).
  void set_announcing(bool announcing) { announcing_ = announcing; }

  // Where audio, controls and names go: the given bridge, else the one learned; invalid while unknown.
  emu::Endpoint destination() const;
  MixerReport report(int64_t now_ns) const;

 private:
  void handle_status(const uint8_t* data, size_t length, const emu::Endpoint& from);
  void handle_audio(const uint8_t* data, size_t length, const emu::Endpoint& from, int64_t now_ns);
  void count_malformed(std::string_view rule);
  void send_record(const uint8_t* data, size_t length, uint64_t* counter);
  uint16_t send_channels() const;
  uint16_t send_frames() const;
  int64_t block_period_ns() const;

  const MixerOptions& options_;
  emu::IDatagramOut& out_;
  AudioSender sender_;
  InboundStream stream_;
  Loopback loopback_;
  ToneSource tone_;
  ReceiveCounts received_;
  std::map<std::string, uint64_t> malformed_;
  uint64_t status_count_ = 0;
  BridgeStatusSummary status_;
  emu::Endpoint learned_;
  bool learned_from_status_ = false;
  SentRecordCounts records_;
  int64_t start_ns_ = 0;
  bool started_ = false;
  bool announcing_ = false;
  size_t next_control_ = 0;
  size_t next_name_ = 0;
  size_t next_change_ = 0;
  int64_t next_block_ns_ = 0;
  int64_t media_ns_ = 0;  // media-clock time of the next generated block, from the start
  uint64_t late_resets_ = 0;
  std::vector<float> block_;
};

}  // namespace kel::mixeremu
