// The plug-in under kel-hal-host plays a file of exactly representable samples to kel-box-emu on
// another host, which loops its outputs back to its inputs: the inputs bring back the very same
// samples, all delayed by one constant, without a gap, and that constant is what the streams report
// as their latency plus the box's own loop.
#include <cmath>
#include <cstdlib>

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

// One run of the coded output file through the loop: what the host and the box reported, the
// recorded inputs, the first looped frame in them and the loop delay (input frame i holds output
// frame i - delay).
struct CodedLoop {
  HostRun host;
  nlohmann::json box;
  FloatWav rec;
  size_t first = 0;
  int64_t delay = 0;
  bool found = false;  // the run came to its end and the delay was found
};

void run_coded_loop(LoopRig& rig, CodedLoop* out) {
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
  out->host = rig.run_host({"--duration", "2.6", "--play", rig.file("play.wav"), "--record", rig.file("rec.wav"),
                            "--quiet"});
  out->box = rig.stop_box("box");
  ASSERT_EQ(out->host.exit_code, 0) << out->host.err;
  EXPECT_EQ(out->host.report["io"]["call_errors"], 0);

  ASSERT_TRUE(read_float_wav(rig.file("rec.wav"), &out->rec));
  ASSERT_EQ(out->rec.channels, kInputs);
  size_t& first = out->first;
  while (first < out->rec.frames() && out->rec.at(first, 0) == 0.0f) ++first;
  ASSERT_GE(out->rec.frames(), first + kCheckedFrames) << "the loop did not bring back enough audio";
  const double k0 = double(out->rec.at(first, 0)) * kScale - 1.0;
  ASSERT_EQ(std::fmod(k0, 16.0), 0.0) << "first looped sample " << out->rec.at(first, 0) << " is no output sample";
  out->delay = int64_t(first) - int64_t(k0 / 16.0);
  out->found = true;
}

TEST(KelLoopBitExact, LoopedOutputsComeBackSampleForSampleWithOneConstantDelay) {
  // Whether the host's IO cycles and the box's sends come on time is the machine's doing as well
  // as ours: up to three attempts.
  kel::test::retry_on_busy_machine(3, [&](kel::test::Attempt& attempt) {
    LoopRig rig;
    CodedLoop loop;
    run_coded_loop(rig, &loop);
    kel::test::note_host_lateness(loop.host.report, attempt);
    kel::test::note_box_lateness(loop.box, attempt);
    // Nothing here makes the inputs run dry but a late thread somewhere on the machine.
    if (loop.host.last_telemetry().value("underrun_rebases", uint64_t{0}) > 0)
      attempt.missed_deadline("the inputs ran dry (an underrun rebase)");
    if (!loop.found) return;
    const FloatWav& rec = loop.rec;
    const int64_t delay = loop.delay;

    // Frame i of the inputs holds output frame i - delay on channels 0..13 and silence on 14..17.
    size_t wrong = 0, first_wrong = 0;
    for (size_t i = loop.first; i < loop.first + kCheckedFrames; ++i) {
      for (size_t c = 0; c < kInputs; ++c) {
        const float want = c < kOutputs ? code_sample(size_t(int64_t(i) - delay), c) : 0.0f;
        if (rec.at(i, c) != want && wrong++ == 0) first_wrong = i;
      }
    }
    EXPECT_EQ(wrong, 0u) << "first differing input frame " << first_wrong << " (" << first_wrong - loop.first
                         << " frames into the loop), delay " << delay << " frames\n"
                         << loop.host.err;
    EXPECT_GT(delay, 960);  // at least the box's own 20 ms
    EXPECT_LT(delay, 4800);
    EXPECT_EQ(loop.host.last_telemetry()["underrun_rebases"], 0);
    EXPECT_EQ(loop.box["playback"]["blocks_incomplete"], 0);
    EXPECT_EQ(loop.box["loopback"]["resyncs"], 0);
  });
}

// An application that records what it plays places each recorded frame back by the latencies the
// device's streams report (read while IO runs). The box's own loop, from a datagram's arrival to
// the capture of its frames, is the box's converters and cabling on real hardware: nothing the
// host can know, so it is taken off as the box reports it. What remains is where the application
// finds its signal, which must be within one of the box's packets of where it sent it.
TEST(KelLoopBitExact, ApplicationCompensatingByTheReportedLatencyFindsTheLoopWithinOnePacket) {
  kel::test::retry_on_busy_machine(3, [&](kel::test::Attempt& attempt) {
    LoopRig rig;
    CodedLoop loop;
    run_coded_loop(rig, &loop);
    kel::test::note_host_lateness(loop.host.report, attempt);
    kel::test::note_box_lateness(loop.box, attempt);
    // Nothing here makes the inputs run dry but a late thread somewhere on the machine.
    if (loop.host.last_telemetry().value("underrun_rebases", uint64_t{0}) > 0)
      attempt.missed_deadline("the inputs ran dry (an underrun rebase)");
    if (!loop.found) return;
    const nlohmann::json& latency = loop.host.report["io_latency"];
    ASSERT_TRUE(latency.is_object()) << "the host read no stream latency during IO\n" << loop.host.err;
    const int64_t input = latency["input_frames"].get<int64_t>();
    const int64_t output = latency["output_frames"].get<int64_t>();
    const nlohmann::json telemetry = loop.host.last_telemetry();
    ASSERT_TRUE(telemetry.contains("ring_level_frames"));
    constexpr int64_t kBoxPacket = 64;
    // The input holds the level the playout keeps (whatever the IO cycles' timing left it at) and
    // one of the box's packets; the output only the network's way down, as 256-frame cycles fill
    // whole packets.
    EXPECT_NEAR(double(input), telemetry["ring_level_frames"].get<double>() + double(kBoxPacket), double(kBoxPacket));
    EXPECT_GE(output, 0);
    EXPECT_LT(output, kBoxPacket);
    const int64_t box_loop = loop.box["loopback"]["delay_frames"].get<int64_t>();
    ASSERT_EQ(box_loop, 960);

    const int64_t placed = loop.delay - input - output - box_loop;
    ::testing::Test::RecordProperty("loop_delay_frames", int(loop.delay));
    ::testing::Test::RecordProperty("reported_input_frames", int(input));
    ::testing::Test::RecordProperty("placed_frames", int(placed));
    EXPECT_LE(std::abs(placed), kBoxPacket)
        << "loop delay " << loop.delay << " frames, reported input " << input << " + output " << output
        << ", the box's own " << box_loop;
    // Without compensation the recording lands the whole path late.
    EXPECT_GT(loop.delay - box_loop, input - kBoxPacket);
    EXPECT_EQ(loop.host.last_telemetry()["underrun_rebases"], 0);
  });
}

}  // namespace
}  // namespace kel::looptest
