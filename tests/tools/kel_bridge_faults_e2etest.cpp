// Faults injected by kel-mixer-emu on the audio it loops back (whole blocks dropped, datagrams
// lost, reordered and duplicated) and what the bridge makes of them: every datagram that left the
// emulator is counted by the bridge, and every block that never arrived whole is played as one
// silent block in its place, without moving the audio around it.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <thread>

#include "tests/tools/kel_bridge_ramp.h"
#include "tests/tools/kel_bridge_rig.h"

namespace kel::bridgetest {
namespace {

using kel::looptest::FloatWav;

struct FaultRun {
  nlohmann::json mixer;
  nlohmann::json telemetry;  // the bridge's IPC reply after the emulator had ended
  std::vector<ReturnedRun> runs;
};

// The emulator loops the ramp back for 3 s with the given faults; the host runs 4.5 s, and the
// bridge's telemetry is read at 4 s, when nothing is arriving any more.
FaultRun run_with_faults(BridgeRig& rig, const std::vector<std::string>& faults) {
  FaultRun out;
  const FloatWav in = ramp_wav(48000 * 5);
  EXPECT_TRUE(kel::looptest::write_float_wav(rig.file("in.wav"), in));
  std::vector<std::string> args = {"--loopback", "--control", "0:depth:12:40", "--duration", "3", "--seed", "7"};
  args.insert(args.end(), faults.begin(), faults.end());
  rig.start_mixer("mixer", kServerAddress, args);
  const auto start = Clock::now();
  rig.start_host({"--duration", "4.5", "--play", rig.file("in.wav"), "--record", rig.file("out.wav")});
  out.mixer = rig.finish_mixer("mixer");
  std::this_thread::sleep_until(start + 4s);
  out.telemetry = ipc_telemetry();
  const HostRun host = rig.finish_host();
  EXPECT_EQ(host.exit_code, 0) << host.err;
  FloatWav returned;
  EXPECT_TRUE(kel::looptest::read_float_wav(rig.file("out.wav"), &returned));
  if (returned.channels >= kPlayedChannels + 4) out.runs = returned_runs(in, returned);
  return out;
}

size_t holes_in_long_runs(const std::vector<ReturnedRun>& runs) {
  size_t holes = 0;
  for (const ReturnedRun& r : runs)
    if (r.frames >= 256) holes += r.holes;
  return holes;
}

// True when everything came back at one delay (no underrun of the host's reads moved it, see the
// loopback test); only then can every missing block be seen as a hole.
bool one_delay(const std::vector<ReturnedRun>& runs) {
  size_t long_runs = 0;
  for (const ReturnedRun& r : runs)
    if (r.frames >= 256) ++long_runs;
  return long_runs == 1;
}

TEST(BridgeFaultsEndToEnd, DroppedBlocksBecomeSilentBlocksAndDuplicatesChangeNothing) {
  BridgeRig rig;
  if (!rig.ready()) GTEST_SKIP() << "needs tests/netns-run with a peer namespace";
  const FaultRun r = run_with_faults(rig, {"--drop-blocks", "1", "--duplicate", "2"});
  const nlohmann::json& f = r.mixer["faults"];
  const uint64_t dropped = f["dropped_blocks"].get<uint64_t>();
  ASSERT_GT(dropped, 5u) << r.mixer.dump();
  ASSERT_GT(f["duplicated"].get<uint64_t>(), 100u);
  // Every datagram handed to the emulator's socket, duplicates included, reached the bridge.
  ASSERT_TRUE(r.telemetry.contains("rx_packets")) << r.telemetry.dump();
  EXPECT_EQ(r.telemetry["rx_packets"].get<uint64_t>(), r.mixer["sent"]["datagrams"].get<uint64_t>());
  // Each dropped block is one silent block at an unchanged delay; none appears that was not
  // dropped. A drop can hide where the recording does not show it as a hole: before the first
  // block came back, or among the last blocks the jitter buffer still held when the stream ended
  // (up to its depth of 5); so up to 6 may be missing. Where an underrun of the host's reads
  // moved the delay (a loaded machine; see the loopback test), drops near it are not seen
  // either, and only the upper bound is checked.
  const size_t holes = holes_in_long_runs(r.runs);
  std::fprintf(stderr, "dropped %llu, silent blocks %zu;%s\n", (unsigned long long)dropped, holes,
               runs_text(r.runs, 256).c_str());
  EXPECT_LE(holes, dropped) << runs_text(r.runs, 256);
  if (one_delay(r.runs)) {
    EXPECT_GE(holes + 6, dropped) << runs_text(r.runs, 256);
  }
}

TEST(BridgeFaultsEndToEnd, LostAndReorderedDatagramsCostAtMostOneBlockEach) {
  BridgeRig rig;
  if (!rig.ready()) GTEST_SKIP() << "needs tests/netns-run with a peer namespace";
  const FaultRun r = run_with_faults(rig, {"--loss", "0.2", "--reorder", "0.2"});
  const nlohmann::json& f = r.mixer["faults"];
  const uint64_t lost = f["lost_datagrams"].get<uint64_t>();
  const uint64_t reordered = f["reordered"].get<uint64_t>();
  ASSERT_GT(lost, 5u) << r.mixer.dump();
  ASSERT_GT(reordered, 5u);
  ASSERT_TRUE(r.telemetry.contains("rx_packets")) << r.telemetry.dump();
  EXPECT_EQ(r.telemetry["rx_packets"].get<uint64_t>(), r.mixer["sent"]["datagrams"].get<uint64_t>());
  // A lost datagram leaves its block incomplete: the block is not played and becomes silence. A
  // datagram sent after the next one is harmless inside its block; only when it was the last of
  // its block and came after the next block's first is its block flushed incomplete (the sender
  // does not say which of the two happened, so this is a bound, not an equation). Drops hidden
  // at the ends or next to an underrun are allowed for as in the test above.
  const size_t holes = holes_in_long_runs(r.runs);
  std::fprintf(stderr, "lost %llu, reordered %llu, silent blocks %zu;%s\n", (unsigned long long)lost,
               (unsigned long long)reordered, holes, runs_text(r.runs, 256).c_str());
  EXPECT_LE(holes, lost + reordered) << runs_text(r.runs, 256);
  if (one_delay(r.runs)) {
    EXPECT_GE(holes + 6, lost) << runs_text(r.runs, 256);
  }
}

}  // namespace
}  // namespace kel::bridgetest
