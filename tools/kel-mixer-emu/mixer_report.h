#pragma once
// What the emulator reports: its settings and state, and everything it counted; as JSON (written
// by hand) and as a short text summary.
#include <cstdint>
#include <map>
#include <string>

#include "tools/kel-mixer-emu/audio_sender.h"
#include "tools/kel-mixer-emu/inbound_stream.h"
#include "tools/kel-mixer-emu/loopback.h"
#include "tools/emu-support/datagram_fault_injector.h"

namespace kel::mixeremu {

struct ReceiveCounts {
  uint64_t datagrams = 0;
  uint64_t bytes = 0;
  uint64_t audio = 0;             // well-formed audio datagrams
  uint64_t status = 0;            // well-formed status datagrams
  uint64_t unknown = 0;           // neither audio nor status
  uint64_t malformed_audio = 0;
  uint64_t malformed_status = 0;
};

// The last well-formed status datagram of the bridge.
struct BridgeStatusSummary {
  uint64_t goodbyes = 0;
  std::string node_name;
  uint32_t version = 0;
  uint8_t flags = 0;
  uint8_t client_count = 0;
  uint16_t rx_target_ms = 0;
  uint32_t channel_count = 0;
  uint16_t window_first = 0;
  uint16_t window_last = 0;
  uint16_t receive_port = 0;
  uint16_t server_tag = 0;
  uint32_t hot_channels = 0;  // bits set in the hot-channel bitmap
  std::string build;
};

struct SentRecordCounts {
  uint64_t controls = 0;
  uint64_t names = 0;
  uint64_t failures = 0;
  uint64_t controls_pending = 0;  // scheduled, not sent yet
  uint64_t names_pending = 0;
};

struct MixerReport {
  std::string name;
  uint16_t port = 0;
  std::string bridge;  // "a.b.c.d:port" the audio goes to; "" while unknown
  int64_t elapsed_ms = 0;
  bool announcing = false;
  bool loopback_enabled = false;
  bool tone_enabled = false;
  ReceiveCounts received;
  std::map<std::string, uint64_t> malformed_by_rule;
  InboundStreamCounts bridge_audio;
  uint16_t bridge_channels = 0;
  uint16_t bridge_frames = 0;
  uint16_t bridge_mtu = 0;
  uint32_t bridge_rate = 0;
  uint32_t bridge_last_sequence = 0;
  uint64_t status_count = 0;
  BridgeStatusSummary status;
  AudioSendCounts sent;
  uint32_t next_sequence = 0;
  uint64_t late_resets = 0;  // the generated stream fell behind by over 100 ms and started afresh
  SentRecordCounts records;
  emu::DatagramFaultCounts faults;
  LoopbackCounts loopback;
  std::string modules_json;  // the module routes' counts as a JSON object; empty when they do not run
};

// The report as one JSON object (no trailing newline).
std::string report_json(const MixerReport& report);
// A few lines for people.
std::string report_summary(const MixerReport& report);

}  // namespace kel::mixeremu
