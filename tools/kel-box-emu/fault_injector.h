#pragma once
// Scripted datagram faults on the capture stream: whole blocks dropped, single datagrams dropped,
// duplicated or sent after the next one. Decisions come from a seeded random source, so a seed
// repeats a run exactly.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "common/wire/send_step.h"
#include "tools/kel-box-emu/box_options.h"
#include "tools/kel-box-emu/box_random.h"

namespace kel::boxemu {

struct FaultCounts {
  uint64_t dropped_blocks = 0;
  uint64_t dropped_slices = 0;
  uint64_t duplicated = 0;
  uint64_t reordered = 0;
};

class FaultInjector {
 public:
  static constexpr size_t kMaxDatagram = 9000;

  FaultInjector(const FaultSettings& settings, uint64_t seed);

  // Decides whether the next block is dropped whole (and counts it).
  bool drop_block();
  // Passes one datagram through the slice faults; emit gets every datagram that leaves now, in
  // order: this one (unless dropped or held back), its duplicate, then one held back earlier.
  // A datagram longer than kMaxDatagram is never held back.
  void pass(const uint8_t* datagram, size_t length, kel::driver::SendStep emit);
  // Emits the datagram still held back, if any.
  void flush(kel::driver::SendStep emit);
  // True while a datagram is held back.
  bool holding() const { return held_length_ != 0; }

  const FaultCounts& counts() const { return counts_; }

 private:
  void emit_one(const uint8_t* datagram, size_t length, kel::driver::SendStep emit) const;

  FaultSettings settings_;
  BoxRandom random_;
  FaultCounts counts_;
  std::vector<uint8_t> held_;
  size_t held_length_ = 0;
};

}  // namespace kel::boxemu
