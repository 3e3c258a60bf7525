// Who may play to the box, end to end: a box owned by someone else takes no audio from the plug-in;
// a third host streaming at the plug-in is counted and ignored; a moved data port is claimed at
// once; the release reaches the box two seconds after the last StopIO; audio that queued up before
// the claim is drained; audio of the wrong channel count is not played.
#include "tests/support/busy_machine_retry.h"
#include "tests/tools/kel_loop_rig.h"

namespace kel::looptest {
namespace {

TEST(KelLoopOwnership, AForeignOwnerLeavesTheHostDeniedAndNoAudioIsSent) {
  LoopRig rig;
  ASSERT_TRUE(rig.ready());
  rig.start_box("box", {"--beacon-port", "0", "--foreign-owner", "10.77.0.9:6134"});
  const HostRun host = rig.run_host({"--duration", "1.5", "--tone", "440", "--quiet"});
  const nlohmann::json box = rig.stop_box("box");
  ASSERT_EQ(host.exit_code, 0) << host.err;
  const nlohmann::json t = host.last_telemetry();
  EXPECT_EQ(t["return_state"], 2);
  EXPECT_EQ(t["tx_slices_sent"], 0);
  EXPECT_EQ(box["playback"]["datagrams"], 0);
  EXPECT_EQ(box["counters"]["playback_foreign"], 0);
  EXPECT_GE(box["counters"]["claims_denied"].get<int>(), 1);
  EXPECT_GT(host.report["io"]["input_peak"].get<double>(), 0.2);  // the inputs still play
}

TEST(KelLoopOwnership, AThirdAddressStreamingAtTheHostIsCountedAsForeignAndNotPlayed) {
  LoopRig rig;
  ASSERT_TRUE(rig.ready());
  ASSERT_TRUE(rig.in_peer({"ip", "addr", "add", "10.77.0.3/24", "dev", "kel1"}));
  rig.start_box("box", {"--bind", kBoxAddress, "--beacon-port", "0", "--tone", "0"});
  rig.start_box("intruder", {"--bind", "10.77.0.3", "--beacon-port", "0", "--tone", "3000", "--capture-to",
                             kHostEndpoint});
  const HostRun host = rig.run_host({"--duration", "1.5", "--quiet"});
  const nlohmann::json intruder = rig.stop_box("intruder");
  rig.stop_box("box");
  ASSERT_EQ(host.exit_code, 0) << host.err;
  const nlohmann::json t = host.last_telemetry();
  EXPECT_EQ(t["return_state"], 1);
  EXPECT_GT(t["rejected_datagrams"].get<uint64_t>(), 1000u);
  EXPECT_LE(t["rejected_datagrams"].get<uint64_t>(), intruder["counters"]["capture_datagrams"].get<uint64_t>() +
                                                         intruder["counters"]["status_sent"].get<uint64_t>());
  EXPECT_GT(t["coverage_requested"].get<uint64_t>(), 1000u);  // the box's own (silent) capture is taken
  EXPECT_EQ(host.report["io"]["input_peak"], 0.0);
}

TEST(KelLoopOwnership, AMovedDataPortIsClaimedAtOnceAndTheReleaseArrivesTwoSecondsAfterStopIo) {
  // Whether the host's IO cycles and the box's sends come on time is the machine's doing as well
  // as ours: up to three attempts.
  kel::test::retry_on_busy_machine(3, [&](kel::test::Attempt& attempt) {
    LoopRig rig;
    ASSERT_TRUE(rig.ready());
    rig.start_box("box", {"--beacon-port", "0", "--move-port-at-s", "1.0", "--move-port-to", "7000"});
    const HostRun host = rig.run_host({"--duration", "1.8", "--tone", "440", "--linger", "2.5", "--quiet"});
    kel::test::note_host_lateness(host.report, attempt);
    const nlohmann::json box = rig.stop_box("box");
    kel::test::note_box_lateness(box, attempt);
    ASSERT_EQ(host.exit_code, 0) << host.err;
    const nlohmann::json& times = box["times"];
    ASSERT_GT(times["port_moved_ns"].get<int64_t>(), 0);
    ASSERT_GT(times["first_claim_after_move_ns"].get<int64_t>(), 0);
    // The regular claim comes every 500 ms; the moved port is claimed as soon as the status says so.
    EXPECT_LT(times["first_claim_after_move_ns"].get<int64_t>() - times["port_moved_ns"].get<int64_t>(), 50'000'000);
    EXPECT_EQ(box["data_port"], 7000);
    EXPECT_EQ(box["counters"]["releases"], 1);
    EXPECT_GT(box["playback"]["blocks_complete"].get<int>(), 1000);  // the audio followed the port
    const double release_after_s =
        double(times["last_release_ns"].get<int64_t>() - host.report["run"]["stop_io_mono_ns"].get<int64_t>()) / 1e9;
    EXPECT_GE(release_after_s, 2.0);
    EXPECT_LE(release_after_s, 2.1);
  });
}

TEST(KelLoopOwnership, AudioQueuedBeforeTheClaimIsDrainedAndTheInputsStartCleanly) {
  // Whether the host's IO cycles and the box's sends come on time is the machine's doing as well
  // as ours: up to three attempts.
  kel::test::retry_on_busy_machine(3, [&](kel::test::Attempt& attempt) {
    LoopRig rig;
    ASSERT_TRUE(rig.ready());
    // The box streams at the host's port before any claim; the host starts IO a second later.
    rig.start_box("box", {"--beacon-port", "0", "--capture-to", kHostEndpoint});
    const HostRun host = rig.run_host({"--start-delay", "1", "--duration", "1", "--quiet"});
    kel::test::note_host_lateness(host.report, attempt);
    kel::test::note_box_lateness(rig.stop_box("box"), attempt);
    ASSERT_EQ(host.exit_code, 0) << host.err;
    const nlohmann::json t = host.last_telemetry();
    // An unclaimed transport keeps reading (and not playing) while full batches come, so what is
    // drained is what queued since its last read.
    EXPECT_GT(t["stale_audio_discarded"].get<uint64_t>(), 0u);
    EXPECT_EQ(t["underrun_rebases"], 0);
    EXPECT_GT(host.report["io"]["input_peak"].get<double>(), 0.2);
  });
}

TEST(KelLoopOwnership, CaptureOfAnotherChannelCountThanTheBoxAnnouncesIsNotPlayed) {
  LoopRig rig;
  ASSERT_TRUE(rig.ready());
  rig.start_box("box", {"--beacon-port", "0", "--send-inputs", "16"});
  const HostRun host = rig.run_host({"--duration", "1.5", "--quiet"});
  const nlohmann::json box = rig.stop_box("box");
  ASSERT_EQ(host.exit_code, 0) << host.err;
  const nlohmann::json t = host.last_telemetry();
  EXPECT_EQ(t["in_channels"], 18);
  EXPECT_GT(t["coverage_requested"].get<uint64_t>(), 1000u);  // the audio reached the plug-in ...
  EXPECT_EQ(t["rejected_datagrams"], 0);
  EXPECT_EQ(t["ring_level_frames"], 0.0);                     // ... and never reached the inputs
  EXPECT_EQ(host.report["io"]["input_peak"], 0.0);
  EXPECT_GT(box["counters"]["capture_datagrams"].get<uint64_t>(), 1000u);
}

}  // namespace
}  // namespace kel::looptest
