/*
 * Exercises the stagebox playout under real-time conditions. One test drives start, loss,
 * trimming, underrun and resync on a single thread and expects no heap allocation. The other
 * shares one playout for 400 ms between a packet producer, a host reader and the main thread,
 * which resets and reconfigures it meanwhile. There the reader's frame count paces the producer
 * and a stop flag ends both loops, and exact counter totals are compared only after the joins.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "driver/stagebox/stagebox_input_playout.h"
#include "tests/driver/stagebox/playout_rig.h"
#include "tests/support/alloc_counter.h"

namespace {

using kel::driver::StageboxInputPlayout;
using kel::driver::StartTraceRecord;
using kel::test::FakeBox;
using kel::test::FakeIo;
using kel::test::PlayoutRig;

TEST(PlayoutRealtime, NeitherTheReceiveNorTheReadPathAllocates) {
  PlayoutRig rig(8, 64, 256);
  uint64_t allocations = 0;
  size_t short_read = 0;
  {
    kel::test::AllocationCounter count;
    rig.p.arm_start_trace();                    // start request, silent priming, trace
    rig.io.read(rig.p);
    rig.cycle(640 + 64);                        // start alignment
    for (int i = 0; i < 4; ++i) rig.cycle(256);
    rig.box.send_block(rig.p, 0b10);            // a slice lost
    rig.box.lose_block();                       // a block lost
    rig.box.send_block(rig.p);                  // partial repair, concealment
    rig.box.send_frames(rig.p, 64);
    rig.p.note_input_gap(100);                  // host skip
    rig.cycle(256 + 128);
    rig.cycle(256 + 1024);                      // flush trim
    for (int i = 0; i < 8; ++i) rig.cycle(256);  // past the reads that watch for the rest of a burst
    rig.box.send_frames(rig.p, 192);            // persistently above the trim threshold
    for (int i = 0; i < 170; ++i) rig.cycle(256);  // crossfade trim
    for (int i = 0; i < 8 && short_read == 0; ++i) {
      const size_t got = rig.io.read(rig.p);  // drain until a short read opens an episode
      // Stored as got + 1 so that a read of 0 frames still counts as found: got = 0 gives 1, got =
      // 100 gives 101, and 0 keeps meaning that no read came up short.
      if (got < 256) short_read = got + 1;
    }
    rig.io.read(rig.p);                         // wait
    rig.cycle(1024);                            // rebase
    rig.p.note_io_cycle_frames(512);
    rig.cycle(256);
    rig.p.rx_resync();
    rig.box.send_block(rig.p);
    rig.p.update_level(700, 256, 640);
    // Copied out before the assertions below, so that nothing gtest allocates can enter the count.
    allocations = count.count();
  }
  EXPECT_EQ(allocations, 0u);
  const auto& c = rig.p.counters();
  // These counters prove that the steps above really reached the alignment, skip, flush, crossfade
  // and rebase paths; without them, zero allocations could simply mean that little code ran.
  EXPECT_EQ(c.start_alignments.load(), 1u);
  EXPECT_GT(c.host_skipped_frames_playout.load(), 0u);
  EXPECT_GE(c.drift_flushes.load(), 1u);
  EXPECT_GE(c.drift_crossfades.load(), 1u);
  EXPECT_GT(short_read, 0u);
  EXPECT_GE(c.underrun_rebases.load(), 1u);
}

TEST(PlayoutConcurrent, ReceiveReadAndControlThreadsKeepThePlayoutConsistent) {
  StageboxInputPlayout p(8, 64, 1500);
  p.tuning().set_sample_rate(48000);
  const uint32_t capacity = p.ring().capacity_frames();
  std::atomic<bool> stop{false};
  std::atomic<uint64_t> host_frames{0};
  std::atomic<uint64_t> oversized_reads{0};
  std::atomic<uint64_t> reads{0};
  std::atomic<uint64_t> frames_read{0};

  // Read before the threads start, so the producer never queries the width while the main thread
  // is in configure.
  const uint16_t slice = p.slice_channels();
  std::thread producer([&] {
    FakeBox box(8, 64, slice);
    uint64_t blocks = 0;
    while (!stop.load(std::memory_order_relaxed)) {
      // Lets the box run at most 1024 frames, 16 blocks of 64, ahead of what the host has asked
      // for; otherwise this unpaced loop would outrun the reader.
      if (box.next_frame() > host_frames.load(std::memory_order_relaxed) + 1024) {
        std::this_thread::yield();
        continue;
      }
      ++blocks;
      if (blocks % 97 == 0) {
        box.lose_block();
      } else if (blocks % 131 == 0) {
        box.send_block(p, 0b1);
      } else {
        box.send_block(p);
      }
      if (blocks % 1000 == 0) p.rx_resync();
    }
  });

  std::thread reader([&] {
    FakeIo io(256, 8);
    p.arm_start_trace();
    uint64_t n = 0;
    while (!stop.load(std::memory_order_relaxed)) {
      p.note_io_cycle_frames(256);
      const size_t got = io.read(p);
      if (got > 256) oversized_reads.fetch_add(1);
      frames_read.fetch_add(got, std::memory_order_relaxed);
      reads.fetch_add(1, std::memory_order_relaxed);
      // Advances by the 256 frames requested, not by got. Frames discarded by a reset are never
      // read, so counting got could leave the producer waiting for good.
      host_frames.fetch_add(256, std::memory_order_relaxed);
      if (++n % 500 == 0) p.note_input_gap(64);
      if (n % 3000 == 0) p.arm_start_trace();
      std::this_thread::yield();
    }
  });

  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(400);
  std::vector<StartTraceRecord> trace;
  std::vector<kel::driver::EventRecord> events(kel::driver::EventRing::kCapacity);
  uint64_t generation = p.configure_generation();
  uint64_t last_trims = 0;
  int round = 0;
  bool fill_ok = true, trims_ok = true, monotonic_ok = true;
  while (std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    ++round;
    if (p.fill_frames() > capacity) fill_ok = false;
    const auto& c = p.counters();
    const uint64_t trims = c.drift_trims.load();
    if (trims < last_trims) monotonic_ok = false;
    last_trims = trims;
    // The counters are loaded separately while the reader runs, so the sum may briefly lead the
    // total; two is the tolerance here, and exact equality waits for the joins.
    if (c.drift_crossfades.load() + c.drift_flushes.load() > c.drift_trims.load() + 2) trims_ok = false;
    p.take_start_trace(trace);
    p.io_events().take(events.data(), events.size());
    (void)p.ring_level();
    (void)p.ring_integral_ppb();
    // Only this thread resets or configures, so its own tally must match the playout's generation.
    // Round 60 does both and adds two.
    if (round % 20 == 0) {
      p.reset();
      ++generation;
    }
    if (round % 30 == 0) {
      p.configure(8, 64, 1500);
      ++generation;
    }
  }
  stop.store(true);
  producer.join();
  reader.join();

  EXPECT_TRUE(fill_ok);
  EXPECT_TRUE(trims_ok);
  EXPECT_TRUE(monotonic_ok);
  EXPECT_EQ(oversized_reads.load(), 0u);
  EXPECT_GT(reads.load(), 0u);
  EXPECT_GT(frames_read.load(), 0u);
  EXPECT_EQ(p.configure_generation(), generation);
  const auto& c = p.counters();
  EXPECT_EQ(c.drift_trims.load(), c.drift_crossfades.load() + c.drift_flushes.load());
}

}  // namespace
