#include "driver/stagebox/transmit_ring.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <thread>
#include <vector>

namespace kel::driver {
namespace {

std::vector<float> ramp(size_t n, float base) {
  std::vector<float> v(n);
  for (size_t i = 0; i < n; ++i) v[i] = base + float(i);
  return v;
}

TEST(TransmitRing, WritesAndReadsWholeFramesAcrossTheWrap) {
  TransmitRing ring;
  ASSERT_EQ(ring.frame(), 14u);
  std::vector<float> out(14 * 100);
  // Walk the positions close to the end of the buffer, then straddle it.
  for (int i = 0; i < 46; ++i) {
    ASSERT_TRUE(ring.writer_enter());
    ASSERT_EQ(ring.write(ramp(1400, float(i)).data(), 1400), 1400u);
    ring.writer_leave();
    ASSERT_TRUE(ring.reader_enter());
    ASSERT_EQ(ring.read(out.data(), 1400), 1400u);
    ring.reader_leave();
    ASSERT_EQ(out[0], float(i));
    ASSERT_EQ(out[1399], float(i) + 1399.0f);
  }
  EXPECT_EQ(ring.fill_samples(), 0u);
}

TEST(TransmitRing, ReadsRoundDownToWholeFrames) {
  TransmitRing ring;
  ring.writer_enter();
  EXPECT_EQ(ring.write(ramp(30, 0).data(), 30), 28u);  // two frames of 14; the odd samples are dropped
  ring.writer_leave();
  std::vector<float> out(20);
  ring.reader_enter();
  EXPECT_EQ(ring.read(out.data(), 20), 14u);
  ring.reader_leave();
}

TEST(TransmitRing, FullRingDropsWhatDoesNotFitAndCountsTheSamples) {
  TransmitRing ring;
  ring.writer_try_reset(16);
  const std::vector<float> block(8192, 1.0f);
  ring.writer_enter();
  for (int i = 0; i < 8; ++i) ASSERT_EQ(ring.write(block.data(), block.size()), 8192u);
  EXPECT_EQ(ring.full_dropped_samples(), 0u);
  EXPECT_EQ(ring.write(block.data(), 160), 0u);
  ring.writer_leave();
  EXPECT_EQ(ring.full_dropped_samples(), 160u);
  EXPECT_EQ(ring.fill_samples(), ring.capacity());
}

// Every output count a stagebox device runs with, up to the most it carries: four IO buffers of the
// largest size it accepts go into the ring whole before anything is read.
TEST(TransmitRing, HoldsFourOfTheLargestIoBuffersAtEveryOutputCount) {
  const uint32_t channel_counts[] = {1, 2, 8, 14, 18, 24, 32, 40, 48, 63, 64};
  const uint32_t buffer_frames = 2048;
  for (const uint32_t channels : channel_counts) {
    SCOPED_TRACE(channels);
    TransmitRing ring;
    ASSERT_TRUE(ring.try_quiesce(5));
    ring.reset_and_release(channels);
    EXPECT_EQ(ring.capacity() & (ring.capacity() - 1), 0u) << "a power of two";
    const std::vector<float> block(size_t(buffer_frames) * channels, 0.5f);
    ASSERT_TRUE(ring.writer_enter());
    for (int i = 0; i < 4; ++i) EXPECT_EQ(ring.write(block.data(), block.size()), block.size()) << i;
    ring.writer_leave();
    EXPECT_EQ(ring.full_dropped_samples(), 0u);
    EXPECT_EQ(ring.fill_samples(), 4 * block.size());
  }
}

// A ring grown for a wider frame keeps its positions wrapping with the memory: blocks straddling the
// end come back whole, in order, and what the writer stored before the growth is still there.
TEST(TransmitRing, GrownRingWrapsWholeFramesAndKeepsWhatWasStored) {
  TransmitRing ring;
  ASSERT_TRUE(ring.writer_enter());
  ASSERT_EQ(ring.write(ramp(1400, 7.0f).data(), 1400), 1400u);
  const uint32_t end = ring.write_slot();
  ring.writer_leave();
  ASSERT_TRUE(ring.try_quiesce(5));
  ring.reset_and_release(64);
  ASSERT_GE(ring.capacity(), 64u * TransmitRing::kFramesPerChannel);
  std::vector<float> stored(1400);
  ring.copy_stored(stored.data(), end, stored.size());
  EXPECT_EQ(stored, ramp(1400, 7.0f));

  const size_t block = 64 * 2000;
  std::vector<float> out(block);
  for (int i = 0; i < 9; ++i) {  // the fifth and the ninth block straddle the end of the memory
    ASSERT_TRUE(ring.writer_enter());
    ASSERT_EQ(ring.write(ramp(block, float(i)).data(), block), block);
    ring.writer_leave();
    ASSERT_TRUE(ring.reader_enter());
    ASSERT_EQ(ring.read(out.data(), block), block);
    ring.reader_leave();
    ASSERT_EQ(out.front(), float(i));
    ASSERT_EQ(out.back(), float(i) + float(block - 1));
  }
}

TEST(TransmitRing, QuiesceWaitsForAWriterAndTimesOutWhileItStaysInside) {
  TransmitRing ring;
  ASSERT_TRUE(ring.writer_enter());
  EXPECT_FALSE(ring.try_quiesce(5));
  EXPECT_EQ(ring.quiesce_timeouts(), 1u);
  EXPECT_FALSE(ring.resetting());
  ring.writer_leave();
  const uint64_t g = ring.generation();
  ASSERT_TRUE(ring.try_quiesce(5));
  EXPECT_TRUE(ring.resetting());
  EXPECT_FALSE(ring.writer_enter());
  EXPECT_FALSE(ring.reader_enter());
  EXPECT_FALSE(ring.try_quiesce(5)) << "a second reset never waits for the first";
  EXPECT_EQ(ring.quiesce_timeouts(), 2u);
  ring.reset_and_release(10);
  EXPECT_EQ(ring.generation(), g + 1);
  EXPECT_EQ(ring.channels(), 10u);
  EXPECT_EQ(ring.frame(), 10u);
  EXPECT_TRUE(ring.writer_enter());
  ring.writer_leave();
}

TEST(TransmitRing, ZeroChannelsFrameOneSample) {
  TransmitRing ring;
  ASSERT_TRUE(ring.try_quiesce(5));
  ring.reset_and_release(0);
  EXPECT_EQ(ring.channels(), 0u);
  EXPECT_EQ(ring.frame(), 1u);
}

TEST(TransmitRing, WriterResetsItselfOnlyWhileTheReaderIsOutside) {
  TransmitRing ring;
  ring.writer_enter();
  ring.write(ramp(140, 0).data(), 140);
  ring.writer_leave();
  ASSERT_TRUE(ring.reader_enter());
  EXPECT_FALSE(ring.writer_try_reset(16));
  EXPECT_EQ(ring.channels(), 14u);
  EXPECT_EQ(ring.fill_samples(), 140u);
  ring.reader_leave();
  EXPECT_TRUE(ring.writer_try_reset(16));
  EXPECT_EQ(ring.channels(), 16u);
  EXPECT_EQ(ring.fill_samples(), 0u);
}

// Writer, reader and resetter at once: every frame the reader takes is whole and of the frame size
// it was written in (a frame of n channels carries the values w, w+1 .. w+n-1 with w a multiple of 1000).
TEST(TransmitRing, ConcurrentResetsNeverMixFrameSizes) {
  TransmitRing ring;
  std::atomic<bool> stop{false};
  std::atomic<uint64_t> bad{0};
  std::atomic<uint64_t> frames_read{0};
  std::thread writer([&] {
    std::vector<float> block(16 * 32);
    uint32_t w = 0;
    while (!stop.load()) {
      if (!ring.writer_enter()) continue;
      const uint32_t n = ring.channels();
      // w stays below 10^6 (a float holds it exactly); it wraps there, not at 2^32, which a writer
      // spinning against a full ring would reach within a second.
      for (uint32_t f = 0; f < 32; ++f, w = (w + 1000) % 1000000)
        for (uint32_t c = 0; c < n; ++c) block[f * n + c] = float(w + c);
      ring.write(block.data(), size_t(32) * n);
      ring.writer_leave();
    }
  });
  std::thread reader([&] {
    std::vector<float> out(16 * 32);
    while (!stop.load()) {
      if (!ring.reader_enter()) continue;
      const uint32_t n = ring.channels();
      const size_t got = ring.read(out.data(), size_t(32) * n);
      ring.reader_leave();
      for (size_t f = 0; f < got / n; ++f) {
        const float w = out[f * n];
        if (std::fmod(w, 1000.0f) != 0.0f) ++bad;
        for (uint32_t c = 1; c < n; ++c)
          if (out[f * n + c] != w + float(c)) ++bad;
      }
      frames_read += got / n;
    }
  });
  for (int i = 0; i < 100 || frames_read.load() < 10000; ++i) {
    if (ring.try_quiesce(200)) ring.reset_and_release(i % 2 == 0 ? 16 : 14);
    std::this_thread::sleep_for(std::chrono::microseconds(200));
    if (i > 20000) break;
  }
  stop = true;
  writer.join();
  reader.join();
  EXPECT_EQ(bad.load(), 0u);
  EXPECT_GT(frames_read.load(), 0u);
}

}  // namespace
}  // namespace kel::driver
