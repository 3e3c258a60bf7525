#pragma once
// Scripted faults on the audio datagrams an emulator sends: whole blocks dropped, single datagrams
// dropped, duplicated or sent after the next one. Decisions come from a seeded random source, so a
// seed repeats a run exactly.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "tools/emu-support/datagram_sink.h"
#include "tools/emu-support/seeded_random.h"

namespace kel::emu {

// Percentages (0..100) of the datagram faults.
struct DatagramFaults {
  double drop_blocks_pct = 0;     // whole blocks not sent
  double drop_datagrams_pct = 0;  // single datagrams not sent
  double duplicate_pct = 0;       // datagrams sent twice
  double reorder_pct = 0;         // datagrams sent after the next one
};

struct DatagramFaultCounts {
  uint64_t dropped_blocks = 0;
  uint64_t dropped_datagrams = 0;
  uint64_t duplicated = 0;
  uint64_t reordered = 0;
};

class DatagramFaultInjector {
 public:
  // max_held: the longest datagram that can be held back for reordering.
  DatagramFaultInjector(const DatagramFaults& faults, uint64_t seed, size_t max_held);

  // Decides whether the next block is dropped whole (and counts it).
  bool drop_block();
  // Passes one datagram through the datagram faults; emit gets every datagram that leaves now, in
  // order: this one (unless dropped or held back), its duplicate, then the one held back before it.
  // A datagram longer than max_held is never held back.
  void pass(const uint8_t* datagram, size_t length, DatagramSink emit);
  // Emits the datagram still held back, if any.
  void flush(DatagramSink emit);
  // True while a datagram is held back.
  bool holding() const { return held_length_ != 0; }
  size_t max_held() const { return held_.size(); }

  const DatagramFaultCounts& counts() const { return counts_; }

 private:
  const DatagramFaults faults_;
  SeededRandom random_;
  DatagramFaultCounts counts_;
  std::vector<uint8_t> held_;
  size_t held_length_ = 0;
};

}  // namespace kel::emu
