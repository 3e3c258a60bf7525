#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <thread>

#include "driver/stagebox/stagebox_input_playout.h"
#include "tests/driver/stagebox/playout_fake_box.h"
#include "tests/driver/stagebox/playout_fake_io.h"

namespace {

using kel::driver::StageboxInputPlayout;
using kel::test::FakeBox;
using kel::test::FakeIo;

constexpr uint16_t kChannels = 18;
constexpr uint16_t kPacketFrames = 64;
constexpr uint32_t kIoFrames = 256;
constexpr uint64_t kSoakFrames = 1'000'000;
constexpr uint64_t kSlackCycles = 2;  // how far the box may run ahead of the setpoint, in IO cycles

// Waits for a counter to reach a value without sleeping (the other thread is always making progress).
void wait_until_at_least(const std::atomic<uint64_t>& counter, uint64_t value, const std::atomic<bool>& abort) {
  while (counter.load(std::memory_order_acquire) < value && !abort.load(std::memory_order_relaxed))
    std::this_thread::yield();
}

// A receive thread and an IO thread run a million frames through the playout, paced in lock-step
// rather than by the clock: the IO thread reads cycle n only once the box has sent the frames of cycle
// n plus the setpoint's worth, and the box may run up to kSlackCycles IO cycles further ahead of the
// reads (but waits with that until the first read has aligned the start at exactly the setpoint). So
// the box pushes while reads are under way, yet the level before every read stays between the
// setpoint and kSlackCycles cycles above it, below the flush threshold, and no read may come back
// short, wait, be flushed or grow the margin.
TEST(PlayoutSoakConcurrent, MillionFramesThroughBothSidesKeepTheLevelWithinItsTargets) {
  StageboxInputPlayout p(kChannels, kPacketFrames, 1500);
  p.tuning().set_sample_rate(48000);
  p.tuning().set_box_margin_pair(kel::driver::MarginPair::for_mode(false));  // as the transport starts it
  const uint16_t slice = p.slice_channels();

  // IO start before the box speaks: the start request is taken by a read of the empty ring.
  FakeIo io(kIoFrames, kChannels);
  p.arm_start_trace();
  ASSERT_EQ(io.read(p), kIoFrames);  // silent priming
  ASSERT_TRUE(io.all_zero(kIoFrames));
  const uint32_t target_low = p.reader().target_low();
  const uint32_t target_trim = p.reader().target_trim();
  const uint32_t target_flush = p.reader().target_flush();
  ASSERT_EQ(target_low, 768u);  // 48 kHz, IO 256, 64-frame packets, the reserve pair (4, 6)
  const uint64_t setpoint_cycles = target_low / kIoFrames;
  const uint64_t cycles = (kSoakFrames + kIoFrames - 1) / kIoFrames;

  std::atomic<uint64_t> sent_cycles{0};
  std::atomic<uint64_t> open_cycles{0};  // reads begun, once the first one has finished
  std::atomic<bool> abort{false};

  std::thread box_thread([&] {
    FakeBox box(kChannels, kPacketFrames, slice);
    for (uint64_t k = 0; k < cycles + setpoint_cycles && !abort.load(); ++k) {
      // Cycles beyond the setpoint wait for the first read, then stay within the slack of the reads.
      if (k >= setpoint_cycles)
        wait_until_at_least(open_cycles, std::max<uint64_t>(1, k + 2 - setpoint_cycles - kSlackCycles), abort);
      box.send_frames(p, kIoFrames);
      sent_cycles.store(k + 1, std::memory_order_release);
    }
  });

  uint64_t frames_read = 0, short_reads = 0, silent_reads = 0, broken_reads = 0;
  uint32_t min_level = UINT32_MAX, max_level = 0;
  for (uint64_t n = 0; n < cycles; ++n) {
    wait_until_at_least(sent_cycles, n + setpoint_cycles, abort);
    if (n > 0) open_cycles.store(n + 1, std::memory_order_release);
    const uint32_t level = p.fill_frames();
    const size_t got = io.read(p);
    if (n == 0) open_cycles.store(1, std::memory_order_release);
    frames_read += got;
    if (got != kIoFrames) ++short_reads;
    if (n == 0) {
      if (io.all_zero(kIoFrames)) ++silent_reads;  // the aligning read already carries the box's frames
      continue;
    }
    min_level = std::min(min_level, level);
    max_level = std::max(max_level, level);
    if (!io.consecutive(0, kIoFrames)) ++broken_reads;
  }
  abort.store(true);
  box_thread.join();

  const auto& c = p.counters();
  EXPECT_EQ(frames_read, cycles * kIoFrames);
  EXPECT_GE(frames_read, kSoakFrames);
  EXPECT_EQ(short_reads, 0u);
  EXPECT_EQ(c.start_alignments.load(), 0u);  // the first read finds exactly the setpoint: nothing to drop
  EXPECT_EQ(c.underrun_rebases.load(), 0u);
  EXPECT_EQ(c.drift_flushes.load(), 0u);
  EXPECT_EQ(c.margin_growths.load(), 0u);
  EXPECT_EQ(c.rx_busy_drops.load(), 0u);
  EXPECT_EQ(c.reads_during_reconfigure.load(), 0u);
  // Between the setpoint and the slack above it; a lasting lead above the trim threshold is trimmed
  // one frame at a time, which may take the level as many frames below the setpoint.
  EXPECT_GE(min_level + c.drift_crossfades.load(), target_low);
  EXPECT_LE(max_level, target_low + kSlackCycles * kIoFrames);
  EXPECT_LT(max_level, target_flush);
  EXPECT_LE(c.drift_trims.load(), cycles / 160 + 1);
  // Every read after the start carries the box's frames in order (a crossfade trim alters its read).
  EXPECT_LE(broken_reads, c.drift_crossfades.load());
  EXPECT_EQ(silent_reads, 0u);
  // The servo's smoothed level is valid and stays inside the same band.
  EXPECT_TRUE(p.ring_level_valid());
  EXPECT_EQ(p.ring_setpoint(), target_low);
  EXPECT_GE(p.ring_level(), double(target_low) - double(kIoFrames));
  EXPECT_LE(p.ring_level(), double(target_trim) + double(kIoFrames));
}

}  // namespace
