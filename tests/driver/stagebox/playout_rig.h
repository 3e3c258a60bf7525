#pragma once
#include <algorithm>
#include <cstdint>
#include <vector>

#include "common/audio/event_record.h"
#include "common/audio/event_ring.h"
#include "driver/stagebox/stagebox_input_playout.h"
#include "tests/driver/stagebox/playout_fake_box.h"
#include "tests/driver/stagebox/playout_fake_io.h"

namespace kel::test {

// A playout with a fake box feeding it and a fake IO reader draining it, both driven from the test
// thread in the order a test chooses.
struct PlayoutRig {
  driver::StageboxInputPlayout p;
  FakeBox box;
  FakeIo io;

  PlayoutRig(uint16_t channels, uint16_t packet_frames, uint32_t io_frames, uint32_t rate = 48000)
      : p(channels, packet_frames, 1500), box(channels, packet_frames, p.slice_channels()), io(io_frames, channels) {
    p.tuning().set_sample_rate(rate);
  }

  // IO start: a start request, silent priming, the start alignment and a few steady cycles. Afterwards
  // the ring holds target_low - io frames (target_low before the next read once a cycle is sent).
  void start_streaming(uint32_t cycles = 4) {
    p.arm_start_trace();
    io.read(p);
    box.send_frames(p, std::max(p.reader().target_low(), io.frames()));
    io.read(p);
    for (uint32_t i = 0; i < cycles; ++i) cycle(io.frames());
  }
  // Sends at least frames frames, then reads one IO cycle; returns the frames read.
  size_t cycle(uint64_t frames) {
    if (frames) box.send_frames(p, frames);
    return io.read(p);
  }
  uint32_t level() const { return p.fill_frames(); }
};

// Every event in the playout's io ring, oldest first (drains it).
inline std::vector<driver::EventRecord> take_events(driver::StageboxInputPlayout& p) {
  std::vector<driver::EventRecord> out(driver::EventRing::kCapacity);
  out.resize(p.io_events().take(out.data(), out.size()));
  return out;
}

}  // namespace kel::test
