#pragma once
// Sends blocks of audio to the bridge as a mixer server does: cut into KEL2 (or KER1) datagrams by
// the packetizer in the bridge's geometry, or whole in one version-1 datagram, numbered by a
// block sequence that scripted restarts and jumps can move, through the send faults.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "tools/emu-support/endpoint.h"
#include "tools/emu-support/i_datagram_out.h"
#include "tools/kel-mixer-emu/mixer_options.h"
#include "tools/emu-support/datagram_fault_injector.h"

namespace kel::mixeremu {

struct AudioSendCounts {
  uint64_t blocks = 0;          // blocks numbered (dropped ones included)
  uint64_t datagrams = 0;       // handed to the socket (duplicates included)
  uint64_t bytes = 0;
  uint64_t send_failures = 0;
  uint64_t unsent_blocks = 0;   // came due while the bridge's receive port was unknown
  uint64_t oversized_blocks = 0;  // a whole block too long for one datagram
  uint64_t restarts = 0;
  uint64_t jumps = 0;
};

class AudioSender {
 public:
  static constexpr size_t kMaxDatagram = 65507;

  // The options and the output must outlive the sender.
  AudioSender(const MixerOptions& options, emu::IDatagramOut& out);

  // Sends an interleaved block (channels x frames floats) as the next block of the stream to `to`
  // with the timestamp (0: none); nothing but a count when `to` is not valid.
  void send_block(const float* samples, uint16_t channels, uint16_t frames, uint64_t timestamp_ns, const emu::Endpoint& to);
  // The next block is numbered 0.
  void restart_sequence();
  // The next block's number moves step blocks forward.
  void jump_sequence(uint32_t step);
  // Sends the datagram the reorder fault still holds.
  void flush(const emu::Endpoint& to);

  uint32_t next_sequence() const { return sequence_; }
  const AudioSendCounts& counts() const { return counts_; }
  const emu::DatagramFaultCounts& fault_counts() const { return faults_.counts(); }

 private:
  void emit(const uint8_t* data, size_t length, const emu::Endpoint& to);

  const MixerOptions& options_;
  emu::IDatagramOut& out_;
  emu::DatagramFaultInjector faults_;
  AudioSendCounts counts_;
  uint32_t sequence_ = 0;
  std::vector<uint8_t> buffer_;
};

}  // namespace kel::mixeremu
