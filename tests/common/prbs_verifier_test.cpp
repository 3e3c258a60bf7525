/*
 * Tests PrbsVerifier from capture() to the results: one channel of interleaved frames goes into a
 * ring, and the samples are later drained from it and checked against the reference. By default a
 * thread does the draining, so tests wait for a count or call stop(), which drains what is left.
 * Constructed with false, the verifier leaves samples in the ring until the test calls drain(),
 * which makes fill levels and drops predictable. start() must come before capture(), because a
 * stopped verifier ignores samples.
 */
#include "common/test_signal/prbs_verifier.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <thread>
#include <vector>

#include "tests/common/prbs_test_signal.h"
#include "tests/support/alloc_counter.h"

namespace kel::driver {
namespace {

constexpr uint32_t kVerifierSeed = 0xC0FFEEu;
// Matches the length that start(..., 0) selects; frames_with_signal() wraps at this number.
constexpr uint32_t kVerifierFrames = 48000;

// Interleaved frames whose channel `prbs_channel` carries the reference from index `from`; the
// other channels carry a constant.
std::vector<float> frames_with_signal(const std::vector<float>& ref, uint32_t channels, uint32_t prbs_channel,
                                      int64_t from, uint32_t frames) {
  // The constant on the other channels cannot align with the reference, so reading the wrong
  // channel shows up as a missing lock.
  std::vector<float> out(size_t(frames) * channels, 0.5f);
  // `from` must not be negative, and ref must hold a whole period of kVerifierFrames samples,
  // because the index is reduced by that constant and not by ref.size().
  for (uint32_t f = 0; f < frames; ++f) out[size_t(f) * channels + prbs_channel] = ref[size_t((from + f) % kVerifierFrames)];
  return out;
}

// Polls each millisecond for up to ten seconds, so a checking thread that gets stuck fails the
// test instead of hanging it. The steady clock keeps the limit unaffected by changes to the system
// time.
bool wait_until(const std::function<bool()>& done) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

TEST(PrbsVerifier, StartsStoppedAndCapturesNothing) {
  PrbsVerifier verifier;
  EXPECT_FALSE(verifier.running());
  EXPECT_FALSE(verifier.enabled());
  const std::vector<float> block(512 * 2, 0.1f);
  verifier.capture(block.data(), 512, 2);
  EXPECT_EQ(verifier.captured(), 0u);
  EXPECT_EQ(verifier.ring_fill(), 0u);
}

TEST(PrbsVerifier, ThreadLocksOnTheChosenChannelOfPlayedBuffers) {
  const std::vector<float> ref = test_signal::sequence(kVerifierSeed, kVerifierFrames);
  PrbsVerifier verifier;
  ASSERT_TRUE(verifier.start(2, kVerifierSeed, 0));
  EXPECT_TRUE(verifier.running());
  EXPECT_TRUE(verifier.enabled());
  EXPECT_EQ(verifier.channel(), 2u);
  const std::vector<float> block = frames_with_signal(ref, 4, 2, 40000, 3000);
  verifier.capture(block.data(), 3000, 4);
  EXPECT_EQ(verifier.captured(), 3000u);
  // The thread works at its own pace, so the results can be read only after the last of the 2968
  // comparisons has been counted.
  ASSERT_TRUE(wait_until([&] { return verifier.compared() == 3000 - 32; }));
  EXPECT_TRUE(verifier.locked());
  EXPECT_EQ(verifier.errors(), 0u);
  EXPECT_EQ(verifier.locks(), 1u);

  verifier.stop();
  EXPECT_FALSE(verifier.running());
  EXPECT_FALSE(verifier.enabled());
  // The lock is part of the running state and goes with it, unlike the counters.
  EXPECT_FALSE(verifier.locked());
  EXPECT_EQ(verifier.compared(), 3000u - 32);  // counters stay until the next start
  verifier.stop();                             // a second stop does nothing
}

TEST(PrbsVerifier, ThreadBuildsTheReferenceOfTheStartedSeedAndLength) {
  const std::vector<float> ref = test_signal::sequence(0x777u, 1000);
  std::vector<float> block(5000);
  // Filled by hand because this reference repeats after 1000 samples. It starts at 900, so the
  // first wrap comes after 100.
  for (size_t i = 0; i < block.size(); ++i) block[i] = ref[(i + 900) % 1000];
  PrbsVerifier verifier;
  ASSERT_TRUE(verifier.start(0, kVerifierSeed, 0));
  // No stop() in between: start() on a running verifier must replace the reference. With the old
  // one the stream would not lock and the wait below would time out.
  ASSERT_TRUE(verifier.start(0, 0x777u, 1000));  // a restart with another reference
  verifier.capture(block.data(), 5000, 1);
  ASSERT_TRUE(wait_until([&] { return verifier.compared() == 5000 - 32; }));
  EXPECT_EQ(verifier.errors(), 0u);
  EXPECT_TRUE(verifier.locked());
}

TEST(PrbsVerifier, ChannelOutsideTheBufferIsNotCaptured) {
  PrbsVerifier verifier(false);
  ASSERT_TRUE(verifier.start(2, kVerifierSeed, 0));
  const std::vector<float> block(512 * 2, 0.1f);
  // Two channels have indices 0 and 1, so channel 2 does not exist. Such a buffer counts neither
  // as captured nor as dropped.
  verifier.capture(block.data(), 512, 2);
  EXPECT_EQ(verifier.captured(), 0u);
  EXPECT_EQ(verifier.dropped(), 0u);
}

TEST(PrbsVerifier, FullRingDropsTheRestOfTheCall) {
  const std::vector<float> ref = test_signal::sequence(kVerifierSeed, kVerifierFrames);
  PrbsVerifier verifier(false);
  ASSERT_TRUE(verifier.start(0, kVerifierSeed, 0));
  const std::vector<float> first = frames_with_signal(ref, 1, 0, 0, 65000);
  verifier.capture(first.data(), 65000, 1);
  EXPECT_EQ(verifier.captured(), 65000u);
  // Continues at index 65000, so what fits into the ring joins the first block without a slip.
  const std::vector<float> second = frames_with_signal(ref, 1, 0, 65000, 1000);
  verifier.capture(second.data(), 1000, 1);  // 536 fit: 2 whole chunks and 24 of the third
  EXPECT_EQ(verifier.captured(), 65536u);
  // 65536 - 65000 = 536 samples fit, and 1000 - 536 = 464 are lost.
  EXPECT_EQ(verifier.dropped(), 464u);
  EXPECT_EQ(verifier.ring_fill(), 65536u);
  // With no room left, the whole call is dropped: 464 + 10 = 474.
  verifier.capture(second.data(), 10, 1);
  EXPECT_EQ(verifier.dropped(), 474u);

  verifier.drain();
  EXPECT_EQ(verifier.ring_fill(), 0u);
  // The dropped samples were the newest, so the ring holds one unbroken run and a single alignment
  // costs 32.
  EXPECT_EQ(verifier.compared(), 65536u - 32);
  EXPECT_EQ(verifier.errors(), 0u);
}

TEST(PrbsVerifier, RingWrapsAtItsSize) {
  const std::vector<float> ref = test_signal::sequence(kVerifierSeed, kVerifierFrames);
  PrbsVerifier verifier(false);
  ASSERT_TRUE(verifier.start(1, kVerifierSeed, 0));
  int64_t at = 0;
  for (int pass = 0; pass < 5; ++pass) {  // 5 × 40000 samples run the indices round the ring 3 times
    const std::vector<float> block = frames_with_signal(ref, 2, 1, at, 40000);
    verifier.capture(block.data(), 40000, 2);
    at += 40000;
    // Draining after each block keeps the fill at 40000 or less, below the ring's 65536, so
    // nothing is dropped. 200000 / 65536 is a little over 3, and the wraps fall inside blocks.
    verifier.drain();
  }
  EXPECT_EQ(verifier.captured(), 200000u);
  EXPECT_EQ(verifier.compared(), 200000u - 32);
  EXPECT_EQ(verifier.errors(), 0u);
}

TEST(PrbsVerifier, StartDiscardsTheRingAndZeroesCounters) {
  const std::vector<float> ref = test_signal::sequence(kVerifierSeed, kVerifierFrames);
  PrbsVerifier verifier(false);
  ASSERT_TRUE(verifier.start(0, kVerifierSeed, 0));
  const std::vector<float> block = frames_with_signal(ref, 1, 0, 0, 1000);
  verifier.capture(block.data(), 1000, 1);
  verifier.drain();
  // Left undrained on purpose, so that the restart has both a filled ring and non-zero counters to
  // clear.
  verifier.capture(block.data(), 500, 1);
  ASSERT_EQ(verifier.ring_fill(), 500u);
  ASSERT_GT(verifier.compared(), 0u);

  ASSERT_TRUE(verifier.start(0, kVerifierSeed, 0));
  EXPECT_EQ(verifier.ring_fill(), 0u);
  EXPECT_EQ(verifier.captured(), 0u);
  EXPECT_EQ(verifier.compared(), 0u);
  EXPECT_FALSE(verifier.locked());
}

TEST(PrbsVerifier, StopWithSlipKeepsMeasurement) {
  const std::vector<float> ref = test_signal::sequence(kVerifierSeed, kVerifierFrames);
  PrbsVerifier verifier;
  ASSERT_TRUE(verifier.start(0, kVerifierSeed, 0));
  const std::vector<float> a = frames_with_signal(ref, 1, 0, 100, 500);
  // The first block ends at index 599 and this one starts at 610. Of the first 500 samples, 468
  // are compared, which is seven windows and 20 samples; the other 44 of the eighth window come
  // from here and cost the lock.
  const std::vector<float> b = frames_with_signal(ref, 1, 0, 100 + 500 + 10, 500);  // 10 lost
  verifier.capture(a.data(), 500, 1);
  verifier.capture(b.data(), 500, 1);
  verifier.stop();  // the thread drains once more before it ends
  EXPECT_EQ(verifier.ring_fill(), 0u);
  EXPECT_EQ(verifier.relocks(), 1u);
  EXPECT_EQ(verifier.last_slip(), 10);
  EXPECT_EQ(verifier.total_slip(), 10);
  EXPECT_FALSE(verifier.locked());
}

TEST(PrbsVerifier, ReferenceRebuildOnlyWhileStopped) {
  PrbsVerifier verifier(false);
  EXPECT_TRUE(verifier.build_reference(kVerifierSeed, 1000));
  ASSERT_TRUE(verifier.start(0, kVerifierSeed, 0));
  // Refused because the verifier has been started, even though it was constructed without a
  // thread.
  EXPECT_FALSE(verifier.build_reference(kVerifierSeed, 1000));
  verifier.stop();
  EXPECT_TRUE(verifier.build_reference(kVerifierSeed, 1000));
}

TEST(PrbsVerifier, ReferenceTooLongRefusesStart) {
  PrbsVerifier verifier;
  EXPECT_FALSE(verifier.start(0, kVerifierSeed, PrbsReference::kMaxLength + 1));
  EXPECT_FALSE(verifier.running());
  EXPECT_FALSE(verifier.enabled());
}

TEST(PrbsVerifier, CaptureAndDrainDoNotAllocate) {
  const std::vector<float> ref = test_signal::sequence(kVerifierSeed, kVerifierFrames);
  PrbsVerifier verifier(false);
  const std::vector<float> block = frames_with_signal(ref, 8, 5, 0, 4096);
  // Created after the reference, the verifier and the block, so that start(), capture() and
  // drain() are what is measured.
  kel::test::AllocationCounter counter;
  ASSERT_TRUE(verifier.start(5, kVerifierSeed, 0));  // default length: the reserved reference
  // Eight calls of 512 frames walk through the 4096 frames; the offset counts floats, hence the
  // factor of 8 channels.
  for (int i = 0; i < 8; ++i) verifier.capture(block.data() + size_t(i) * 512 * 8, 512, 8);
  verifier.drain();
  EXPECT_EQ(counter.count(), 0u);
  EXPECT_EQ(verifier.compared(), 4096u - 32);
}

// Three threads take part: `io` captures, the verifier's own thread checks, and the test thread
// reads the counters meanwhile.
TEST(PrbsVerifier, ConcurrentCaptureWhileThreadChecks) {
  const std::vector<float> ref = test_signal::sequence(kVerifierSeed, kVerifierFrames);
  PrbsVerifier verifier;
  ASSERT_TRUE(verifier.start(1, kVerifierSeed, 0));
  constexpr uint32_t kFrames = 256;
  constexpr int kBlocks = 800;  // 204,800 samples, four periods of the reference
  std::atomic<bool> done{false};
  std::thread io([&] {
    std::vector<float> block(size_t(kFrames) * 2);
    int64_t at = 0;
    for (int b = 0; b < kBlocks; ++b) {
      // Moves from index 102400 to 102425 between two blocks, which must be measured as one slip
      // of 25.
      if (b == 400) at += 25;  // the stream loses 25 samples half-way
      for (uint32_t f = 0; f < kFrames; ++f) {
        block[2 * f] = 0.0f;
        block[2 * f + 1] = ref[size_t((at + f) % kVerifierFrames)];
      }
      at += kFrames;
      while (verifier.ring_fill() > PrbsVerifier::kRingSamples - 2 * kFrames) std::this_thread::yield();
      // The wait above leaves at least 512 free places and a block needs 256, so no sample is
      // dropped and the one slip is the intended one.
      verifier.capture(block.data(), kFrames, 2);
    }
    done = true;
  });
  uint64_t previous = 0;
  bool monotonic = true;
  while (!done) {  // the status datagram's reads, from another thread
    const uint64_t compared = verifier.compared();
    // Results are gathered here and asserted once after the loop; a count that went backwards
    // would mean that a reader saw an inconsistent value.
    monotonic = monotonic && compared >= previous;
    previous = compared;
    (void)verifier.locked();
    (void)verifier.total_slip();
  }
  io.join();
  // Must follow the join: a capture() after stop() would be ignored and the captured total would
  // fall short.
  verifier.stop();  // drains what is left
  EXPECT_TRUE(monotonic);
  EXPECT_EQ(verifier.ring_fill(), 0u);
  EXPECT_EQ(verifier.dropped(), 0u);
  EXPECT_EQ(verifier.captured(), uint64_t(kFrames) * kBlocks);
  EXPECT_EQ(verifier.relocks(), 1u);
  EXPECT_EQ(verifier.last_slip(), 25);
  EXPECT_EQ(verifier.total_slip(), 25);
}

}  // namespace
}  // namespace kel::driver
