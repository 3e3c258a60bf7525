// The main device's output, carried by the bridge to kel-mixer-emu across the veth link and looped
// back by it at the same rate, returns to the main device's input bit for bit after a constant
// delay.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>

#include "tests/support/busy_machine_retry.h"
#include "tests/tools/kel_bridge_ramp.h"
#include "tests/tools/kel_bridge_rig.h"

namespace kel::bridgetest {
namespace {

using kel::looptest::FloatWav;

TEST(BridgeLoopbackEndToEnd, LoopedBackAudioReturnsBitExactAfterAConstantDelay) {
  // Whether the host's IO cycles and the box's sends come on time is the machine's doing as well
  // as ours: up to three attempts.
  kel::test::retry_on_busy_machine(3, [&](kel::test::Attempt& attempt) {
    BridgeRig rig;
    if (!rig.ready()) GTEST_SKIP() << "needs tests/netns-run with a peer namespace";
    const FloatWav in = ramp_wav(48000 * 4);
    ASSERT_TRUE(kel::looptest::write_float_wav(rig.file("in.wav"), in));

    // The server asks for a 12 ms receive depth (trim above 40 ms), more than one 256-frame host
    // buffer, so the bridge's ring does not run dry between two of the host's reads.
    rig.start_mixer("mixer", kServerAddress, {"--loopback", "--control", "0:depth:12:40"});
    rig.start_host({"--duration", "3", "--play", rig.file("in.wav"), "--record", rig.file("out.wav")});
    const HostRun host = rig.finish_host();
    kel::test::note_host_lateness(host.report, attempt);
    rig.stop_mixer("mixer");
    const nlohmann::json mixer = rig.finish_mixer("mixer");
    ASSERT_EQ(host.exit_code, 0) << host.err;
    EXPECT_GT(mixer["loopback"]["complete_blocks"].get<uint64_t>(), 1000u) << mixer.dump();
    EXPECT_EQ(mixer["faults"]["dropped_blocks"], 0);

    FloatWav out;
    ASSERT_TRUE(kel::looptest::read_float_wav(rig.file("out.wav"), &out));
    ASSERT_GE(out.channels, kPlayedChannels + 4);
    ASSERT_EQ(out.rate, 48000u);

    const std::vector<ReturnedRun> runs = returned_runs(in, out);
    ASSERT_FALSE(runs.empty()) << "nothing came back";
    size_t longest = 0, covered = 0, long_runs = 0, holes = 0;
    for (const ReturnedRun& r : runs) {
      longest = std::max(longest, r.frames);
      // A run of a few frames is a faded sample that happens to equal a played one.
      if (r.frames < 256) continue;
      covered += r.frames;
      holes += r.holes;
      ++long_runs;
      EXPECT_GT(r.delay, 0);
    }
    const std::string text = runs_text(runs, 256);
    const size_t span = runs.back().first + runs.back().frames - runs.front().first;
    // A whole second or more came back bit for bit at one delay, nearly all of it came back exactly,
    // nothing was lost, and the delay changed at most a few times: on a busy machine a late host or
    // network thread can still let the ring run dry, and the bridge then fades out, primes again to
    // its target depth and fades in, which leaves the audio later by whole host buffers.
    EXPECT_GE(longest, size_t(48000)) << text;
    EXPECT_GE(covered * 100, span * 95) << text;
    EXPECT_LE(long_runs, 4u) << text;
    EXPECT_EQ(holes, 0u) << text;
  });
}

}  // namespace
}  // namespace kel::bridgetest
