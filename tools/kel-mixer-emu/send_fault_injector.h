#pragma once
// Faults on the audio datagrams the emulator sends: whole blocks dropped, single datagrams lost,
// duplicated or sent after the next one. Seeded, so a seed repeats a run exactly.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <vector>

#include "tools/kel-mixer-emu/mixer_options.h"
#include "tools/kel-mixer-emu/mixer_random.h"

namespace kel::mixeremu {

struct SendFaultCounts {
  uint64_t dropped_blocks = 0;
  uint64_t lost_datagrams = 0;
  uint64_t duplicated = 0;
  uint64_t reordered = 0;
};

class SendFaultInjector {
 public:
  using Emit = std::function<void(const uint8_t* datagram, size_t length)>;
  static constexpr size_t kMaxHeld = 65536;

  SendFaultInjector(const SendFaults& faults, uint64_t seed);

  // Decides whether the next block is dropped whole (and counts it).
  bool drop_block();
  // Passes one datagram through the faults; emit gets every datagram that leaves now, in order:
  // this one (unless lost or held back), its duplicate, then the one held back before it.
  void pass(const uint8_t* datagram, size_t length, const Emit& emit);
  // Emits the datagram still held back, if any.
  void flush(const Emit& emit);

  const SendFaultCounts& counts() const { return counts_; }

 private:
  SendFaults faults_;
  MixerRandom random_;
  SendFaultCounts counts_;
  std::vector<uint8_t> held_;
  size_t held_length_ = 0;
};

}  // namespace kel::mixeremu
