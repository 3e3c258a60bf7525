// The plug-in under kel-hal-host plays a file of exactly representable samples to kel-box-emu on
// another host, which loops its outputs back to its inputs: the inputs bring back the very same
// samples, all delayed by one constant, without a gap.
#include <cmath>

#include "tests/support/busy_machine_retry.h"
#include "tests/tools/kel_loop_rig.h"

namespace kel::looptest {
namespace {

constexpr uint16_t kOutputs = 14;
constexpr uint16_t kInputs = 18;
constexpr size_t kCheckedFrames = 100000;
constexpr double kScale = 8388608.0;  // 2^23: every k / 2^23 below 1 is a float exactly

// Output sample of frame n, channel c: a code that names both.
float code_sample(size_t n, size_t c) { return float(double(16 * n + c + 1) / kScale); }

TEST(KelLoopBitExact, LoopedOutputsComeBackSampleForSampleWithOneConstantDelay) {
  // Whether the host's IO cycles and the box's sends come on time is the machine's doing as well
  // as ours: up to three attempts.
  kel::test::retry_on_busy_machine(3, [&] {
    LoopRig rig;
    ASSERT_TRUE(rig.ready());
    FloatWav play;
    play.channels = kOutputs;
    play.rate = 48000;
    const size_t frames = size_t(2.6 * 48000);
    play.samples.resize(frames * kOutputs);
    for (size_t n = 0; n < frames; ++n)
      for (size_t c = 0; c < kOutputs; ++c) play.samples[n * kOutputs + c] = code_sample(n, c);
    ASSERT_TRUE(write_float_wav(rig.file("play.wav"), play));

    rig.start_box("box", {"--loopback-delay-ms", "20", "--tone", "0", "--beacon-port", "0"});
    const HostRun host = rig.run_host({"--duration", "2.6", "--play", rig.file("play.wav"), "--record",
                                       rig.file("rec.wav"), "--quiet"});
    const nlohmann::json box = rig.stop_box("box");
    ASSERT_EQ(host.exit_code, 0) << host.err;
    EXPECT_EQ(host.report["io"]["call_errors"], 0);

    FloatWav rec;
    ASSERT_TRUE(read_float_wav(rig.file("rec.wav"), &rec));
    ASSERT_EQ(rec.channels, kInputs);
    size_t first = 0;
    while (first < rec.frames() && rec.at(first, 0) == 0.0f) ++first;
    ASSERT_GE(rec.frames(), first + kCheckedFrames) << "the loop did not bring back enough audio";

    // Frame i of the inputs holds output frame i - delay on channels 0..13 and silence on 14..17.
    const double k0 = double(rec.at(first, 0)) * kScale - 1.0;
    ASSERT_EQ(std::fmod(k0, 16.0), 0.0) << "first looped sample " << rec.at(first, 0) << " is no output sample";
    const int64_t delay = int64_t(first) - int64_t(k0 / 16.0);
    size_t wrong = 0, first_wrong = 0;
    for (size_t i = first; i < first + kCheckedFrames; ++i) {
      for (size_t c = 0; c < kInputs; ++c) {
        const float want = c < kOutputs ? code_sample(size_t(int64_t(i) - delay), c) : 0.0f;
        if (rec.at(i, c) != want && wrong++ == 0) first_wrong = i;
      }
    }
    EXPECT_EQ(wrong, 0u) << "first differing input frame " << first_wrong << " (" << first_wrong - first
                         << " frames into the loop), delay " << delay << " frames\n"
                         << host.err;
    EXPECT_GT(delay, 960);  // at least the box's own 20 ms
    EXPECT_LT(delay, 4800);
    EXPECT_EQ(host.last_telemetry()["underrun_rebases"], 0);
    EXPECT_EQ(box["playback"]["blocks_incomplete"], 0);
    EXPECT_EQ(box["loopback"]["resyncs"], 0);
  });
}

}  // namespace
}  // namespace kel::looptest
