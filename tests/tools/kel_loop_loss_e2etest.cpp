// kel-box-emu on another host loses capture on cue: one whole block, the one datagram that carries
// channels 4..7 of a block, and later twenty blocks in a row. The plug-in's inputs show the
// concealment: the lost block continues its last slope, bends to silence within 32 frames and the
// next block fades back in over 32 frames; the lost slice does the same on its four channels only;
// the long loss is not concealed but ridden out by one counted rebase.
#include <cmath>
#include <numbers>

#include "tests/support/busy_machine_retry.h"
#include "tests/tools/kel_loop_rig.h"

namespace kel::looptest {
namespace {

constexpr size_t kChannels = 18;
constexpr float kTolerance = 2e-5f;

// kel-box-emu's capture tone (1000 Hz at a quarter of full scale) at box frame f.
float box_tone(uint64_t f) {
  const double cycles = std::fmod(double(f % (48000ull * 1000)) * 1000.0 / 48000.0, 1.0);
  return float(0.25 * std::sin(2.0 * std::numbers::pi * cycles));
}

// The input frames as box frames: the offset o with rec(i) = tone(i + o), found from the first
// 48 frames after start (the tone repeats every 48 frames).
int64_t tone_offset(const FloatWav& rec, size_t start) {
  for (int64_t o = 0; o < 48; ++o) {
    bool all = true;
    for (size_t i = start; i < start + 48 && all; ++i) all = std::fabs(rec.at(i, 0) - box_tone(uint64_t(int64_t(i) + o))) < kTolerance;
    if (all) return o;
  }
  return -1;
}

// The first run of at least 32 frames in which every listed channel is exactly 0, from `from` on.
size_t silent_run(const FloatWav& rec, size_t from, const std::vector<size_t>& channels) {
  size_t run = 0;
  for (size_t i = from; i < rec.frames(); ++i) {
    bool zero = true;
    for (size_t c : channels) zero = zero && rec.at(i, c) == 0.0f;
    run = zero ? run + 1 : 0;
    if (run == 32) return i - 31;
  }
  return SIZE_MAX;
}

// Checks the concealment of one lost block on one channel: the block starts at r; frames r..r+31
// follow the cubic from the two frames before r, r+32..r+63 are 0, the next 32 frames fade the
// tone in with a raised cosine. Returns the number of wrong samples.
size_t check_concealed_block(const FloatWav& rec, size_t r, size_t c, int64_t o) {
  size_t wrong = 0;
  const float v = rec.at(r - 1, c);
  const float before = rec.at(r - 2, c);
  const float slope = std::clamp(v - before, -0.3f, 0.3f) * 32.0f;
  for (size_t i = 0; i < 32; ++i) {
    const float t = float(i + 1) / 32.0f;
    const float h00 = 2 * t * t * t - 3 * t * t + 1;
    const float h10 = t * t * t - 2 * t * t + t;
    if (std::fabs(rec.at(r + i, c) - (v * h00 + slope * h10)) > kTolerance) ++wrong;
  }
  for (size_t i = 32; i < 64; ++i)
    if (rec.at(r + i, c) != 0.0f) ++wrong;
  for (size_t i = 0; i < 32; ++i) {
    const float g = (1.0f - std::cos(float(i + 1) * 3.1415927f / 32.0f)) / 2.0f;
    const size_t f = r + 64 + i;
    if (std::fabs(rec.at(f, c) - box_tone(uint64_t(int64_t(f) + o)) * g) > kTolerance) ++wrong;
  }
  return wrong;
}

TEST(KelLoopLoss, LostBlockAndSliceAreConcealedAndALongLossIsRiddenOutByOneRebase) {
  // Whether the host's IO cycles and the box's sends come on time is the machine's doing as well
  // as ours: up to three attempts.
  kel::test::retry_on_busy_machine(3, [&](kel::test::Attempt& attempt) {
    LoopRig rig;
    ASSERT_TRUE(rig.ready());
    rig.start_box("box", {"--beacon-port", "0", "--lose-blocks", "1.2:1", "--lose-slice", "1.8:5", "--lose-blocks",
                          "2.4:20"});
    const HostRun host = rig.run_host({"--duration", "3.0", "--record", rig.file("rec.wav"), "--quiet"});
    kel::test::note_host_lateness(host.report, attempt);
    const nlohmann::json box = rig.stop_box("box");
    kel::test::note_box_lateness(box, attempt);
    // One underrun is scripted; any further one can only come from a late thread.
    if (host.last_telemetry().value("underrun_rebases", uint64_t{0}) > 1)
      attempt.missed_deadline("the inputs ran dry more often than the script makes them");
    ASSERT_EQ(host.exit_code, 0) << host.err;
    EXPECT_EQ(box["counters"]["scripted_lost_blocks"], 21);
    EXPECT_EQ(box["counters"]["scripted_lost_slices"], 1);

    FloatWav rec;
    ASSERT_TRUE(read_float_wav(rig.file("rec.wav"), &rec));
    ASSERT_EQ(rec.channels, kChannels);
    size_t start = 0;
    while (start < rec.frames() && rec.at(start, 0) == 0.0f) ++start;
    start += 64;
    ASSERT_LT(start + 48, rec.frames());
    const int64_t o = tone_offset(rec, start);
    ASSERT_GE(o, 0) << "the inputs do not carry the box's tone";

    std::vector<size_t> all(kChannels), slice = {4, 5, 6, 7}, others;
    for (size_t c = 0; c < kChannels; ++c) {
      all[c] = c;
      if (c < 4 || c > 7) others.push_back(c);
    }
    // The lost block: every channel exactly silent from the end of the curve (its frame 31) on.
    const size_t block_zeros = silent_run(rec, start, all);
    ASSERT_NE(block_zeros, SIZE_MAX) << "no concealed block in the inputs";
    const size_t r = block_zeros - 31;
    for (size_t c = 0; c < kChannels; ++c) EXPECT_EQ(check_concealed_block(rec, r, c, o), 0u) << "channel " << c;
    // Everything between the start and the lost block, and from its fade-in to the lost slice, is the tone.
    const size_t slice_zeros = silent_run(rec, r + 96, slice);
    ASSERT_NE(slice_zeros, SIZE_MAX) << "no concealed slice in the inputs";
    const size_t s = slice_zeros - 31;
    for (size_t c : slice) EXPECT_EQ(check_concealed_block(rec, s, c, o), 0u) << "channel " << c;
    size_t untouched_wrong = 0;
    for (size_t i = start; i < s + 96; ++i) {
      if (i >= r && i < r + 96) continue;
      for (size_t c : (i >= s ? others : all))
        if (std::fabs(rec.at(i, c) - box_tone(uint64_t(int64_t(i) + o))) > kTolerance) ++untouched_wrong;
    }
    EXPECT_EQ(untouched_wrong, 0u) << "lost block at input frame " << r << ", lost slice at " << s;

    // Twenty lost blocks: no concealment, one underrun episode ended by one rebase.
    const nlohmann::json t = host.last_telemetry();
    EXPECT_EQ(t["underrun_rebases"], 1) << host.err;
    EXPECT_EQ(t["drift_flushes"], 0);
  });
}

}  // namespace
}  // namespace kel::looptest
