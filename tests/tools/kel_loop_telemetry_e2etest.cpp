// The telemetry page that the plug-in publishes while it streams to kel-box-emu on another host,
// read by kel-hal-host once a second: what it says of the box, the device and the traffic is what
// the box itself saw, and io_active and session_epoch follow the start and the delayed stop.
#include "tests/tools/kel_loop_rig.h"

namespace kel::looptest {
namespace {

TEST(KelLoopTelemetry, PageOfAStreamingRunHoldsWhatTheBoxSawAndFollowsStartAndStop) {
  LoopRig rig;
  ASSERT_TRUE(rig.ready());
  rig.start_box("box", {"--beacon-port", "0", "--card", "Stage Left 7", "--latency-mode", "low"});
  // IO for 2 s, then the plug-in stays loaded past the device's delayed stop (1.5 s after StopIO).
  const HostRun host = rig.run_host({"--buffer", "256", "--duration", "2", "--linger", "2.5", "--describe-at-end", "--quiet"});
  const nlohmann::json box = rig.stop_box("box");
  ASSERT_EQ(host.exit_code, 0) << host.err;
  const nlohmann::json& samples = host.report["telemetry"]["samples"];
  ASSERT_GE(samples.size(), 3u) << host.report["telemetry"].dump();

  // A snapshot taken while IO ran.
  nlohmann::json during;
  for (const nlohmann::json& s : samples)
    if (s["io_active"] == 1) during = s;
  ASSERT_TRUE(during.is_object()) << samples.dump();
  EXPECT_GE(during["session_epoch"].get<uint32_t>(), 1u);
  EXPECT_EQ(during["sample_rate"], box["rate"]);
  EXPECT_EQ(during["buffer_frames"], 256);
  EXPECT_EQ(during["in_channels"], box["inputs"]);
  EXPECT_EQ(during["out_channels"], box["outputs"]);
  EXPECT_EQ(during["tx_packet_frames"], box["playback"]["block_frames"]);
  EXPECT_EQ(during["return_state"], 1);  // owner
  EXPECT_EQ(during["stagebox_ip"], kBoxAddress);
  EXPECT_EQ(during["card_name"], "Stage Left 7");
  EXPECT_EQ(during["latency_mode"], box["latency_mode"]);
  EXPECT_EQ(during["device_name"], host.report["final_device"]["name"]);
  EXPECT_GT(during["io_cycles"].get<uint64_t>(), 0u);
  EXPECT_GT(during["coverage_requested"].get<uint64_t>(), 0u);

  // The last snapshot, after the delayed stop: IO is over, the epoch is the run's, and every
  // datagram the plug-in counts as sent reached the box (nothing is lost on the link).
  const nlohmann::json& last = samples.back();
  EXPECT_EQ(last["io_active"], 0);
  EXPECT_EQ(last["session_epoch"], during["session_epoch"]);
  EXPECT_EQ(last["tx_slices_sent"], box["playback"]["datagrams"]);
  EXPECT_EQ(last["tx_encode_errors"], 0);
  EXPECT_EQ(last["tx_frame_drops"], 0);
  EXPECT_EQ(last["rejected_datagrams"], 0);
  EXPECT_GE(last["io_cycles"].get<uint64_t>(), during["io_cycles"].get<uint64_t>());
}

}  // namespace
}  // namespace kel::looptest
