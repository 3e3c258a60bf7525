// The main device's output, carried by the bridge to kel-mixer-emu across the veth link and looped
// back by it at the same rate, returns to the main device's input bit for bit after a constant
// delay.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>

#include "tests/tools/kel_bridge_ramp.h"
#include "tests/tools/kel_bridge_rig.h"

namespace kel::bridgetest {
namespace {

using kel::looptest::FloatWav;

// What one loopback run returned, and whether its delay held steady enough.
struct LoopbackRun {
  bool ready = false;  // the peer namespace was in place
  bool ran = false;
  size_t longest = 0, covered = 0, long_runs = 0, holes = 0, span = 0;
  std::string text;
  // A whole second or more came back bit for bit at one delay, nearly all of the audio came back
  // exactly and the delay changed at most a few times: on a busy machine a late host or network thread can still let the ring run dry, and the
  // bridge then fades out, primes again to its target depth and fades in, which leaves the audio
  // later by whole host buffers.
  bool steady() const { return ran && longest >= 48000 && covered * 100 >= span * 95 && long_runs <= 4; }
};

LoopbackRun loopback_run(const FloatWav& in) {
  LoopbackRun result;
  BridgeRig rig;
  result.ready = rig.ready();
  if (!result.ready) return result;
  EXPECT_TRUE(kel::looptest::write_float_wav(rig.file("in.wav"), in));
  // The server asks for a 12 ms receive depth (trim above 40 ms), more than one 256-frame host
  // buffer, so the bridge's ring does not run dry between two of the host's reads.
  rig.start_mixer("mixer", kServerAddress, {"--loopback", "--control", "0:depth:12:40"});
  rig.start_host({"--duration", "3", "--play", rig.file("in.wav"), "--record", rig.file("out.wav")});
  const HostRun host = rig.finish_host();
  rig.stop_mixer("mixer");
  const nlohmann::json mixer = rig.finish_mixer("mixer");
  EXPECT_EQ(host.exit_code, 0) << host.err;
  EXPECT_GT(mixer["loopback"]["complete_blocks"].get<uint64_t>(), 1000u) << mixer.dump();
  EXPECT_EQ(mixer["faults"]["dropped_blocks"], 0);

  FloatWav out;
  EXPECT_TRUE(kel::looptest::read_float_wav(rig.file("out.wav"), &out));
  EXPECT_GE(out.channels, kPlayedChannels + 4);
  EXPECT_EQ(out.rate, 48000u);
  if (out.channels < kPlayedChannels + 4) return result;

  const std::vector<ReturnedRun> runs = returned_runs(in, out);
  EXPECT_FALSE(runs.empty()) << "nothing came back";
  if (runs.empty()) return result;
  for (const ReturnedRun& r : runs) {
    result.longest = std::max(result.longest, r.frames);
    // A run of a few frames is a faded sample that happens to equal a played one.
    if (r.frames < 256) continue;
    result.covered += r.frames;
    result.holes += r.holes;
    ++result.long_runs;
    EXPECT_GT(r.delay, 0);
  }
  result.text = runs_text(runs, 256);
  result.span = runs.back().first + runs.back().frames - runs.front().first;
  result.ran = true;
  return result;
}

TEST(BridgeLoopbackEndToEnd, LoopedBackAudioReturnsBitExactAfterAConstantDelay) {
  const FloatWav in = ramp_wav(48000 * 4);
  // Every run must bring back only exact audio, with no sample missing inside a returned run; how
  // steady the delay stays depends on the machine's scheduling, so up to three runs get the chance
  // to show it.
  std::string texts;
  bool steady = false;
  for (int attempt = 0; attempt < 3 && !steady; ++attempt) {
    const LoopbackRun run = loopback_run(in);
    if (!run.ready) GTEST_SKIP() << "needs tests/netns-run with a peer namespace";
    ASSERT_TRUE(run.ran);
    EXPECT_EQ(run.holes, 0u) << run.text;
    texts += run.text + "\n";
    steady = run.steady();
  }
  EXPECT_TRUE(steady) << "no run held one delay for a second, returned 95 % and changed delay at most four times:\n" << texts;
}

}  // namespace
}  // namespace kel::bridgetest
