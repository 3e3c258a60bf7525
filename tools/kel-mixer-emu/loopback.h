#pragma once
// Puts the bridge's audio datagrams back together into whole blocks (slices the bridge left out,
// or lost ones, silent) so they can be sent back to it.
#include <cstdint>
#include <functional>

#include "common/audio/block_assembler.h"
#include "common/wire/audio_datagram.h"

namespace kel::mixeremu {

struct LoopbackCounts {
  uint64_t complete_blocks = 0;
  uint64_t incomplete_blocks = 0;  // handed on with missing slices silent
  uint64_t geometry_changes = 0;
  uint64_t unusable = 0;           // datagrams of a geometry too large to assemble
};

class Loopback {
 public:
  // A block out: frames interleaved frames of channels samples.
  using BlockSink = std::function<void(const float* samples, uint16_t channels, uint16_t frames)>;

  Loopback();

  // Takes one well-formed audio datagram and hands every block it completes (or flushes) to sink.
  void add(const kel::driver::AudioDatagram& datagram, const BlockSink& sink);

  const LoopbackCounts& counts() const { return counts_; }

 private:
  void deliver(const kel::driver::BlockPushResult& result, const BlockSink& sink);

  kel::driver::BlockAssembler assembler_;
  bool configured_ = false;
  LoopbackCounts counts_;
};

}  // namespace kel::mixeremu
