// The largest geometry a stagebox device takes, streamed for a few seconds to kel-box-emu on another
// host: 64 outputs in IO buffers of 2048 frames. Every output frame the host writes reaches the box.
#include "tests/tools/kel_loop_rig.h"

namespace kel::looptest {
namespace {

TEST(KelLoopLargeGeometry, SixtyFourOutputsIn2048FrameBuffersReachTheBoxWhole) {
  LoopRig rig;
  ASSERT_TRUE(rig.ready());
  rig.start_box("box", {"--beacon-port", "0", "--inputs", "18", "--outputs", "64"});
  const HostRun host = rig.run_host({"--buffer", "2048", "--duration", "2", "--linger", "2", "--tone", "440", "--quiet"});
  const nlohmann::json box = rig.stop_box("box");
  ASSERT_EQ(host.exit_code, 0) << host.err;
  const nlohmann::json last = host.last_telemetry();
  ASSERT_FALSE(last.empty()) << host.report.dump();
  ASSERT_EQ(last["out_channels"], 64);
  ASSERT_EQ(last["buffer_frames"], 2048);

  // Nothing was dropped before sending, and the box got every datagram, whole and in sequence.
  EXPECT_EQ(last["tx_frame_drops"], 0);
  EXPECT_EQ(last["tx_slice_drops"], 0);
  EXPECT_EQ(last["tx_slices_sent"], box["playback"]["datagrams"]);
  EXPECT_EQ(box["playback"]["sequence_gaps"], 0);
  EXPECT_EQ(box["playback"]["missing_slices"], 0);
  EXPECT_EQ(box["playback"]["blocks_incomplete"], 0);
  // The frames the box played are the host's buffers, but for the first ones written before the
  // transport ran, plus the concealment of any cycle a late host skipped (the same cycles the
  // input side counts as skipped).
  const uint64_t written = host.report["io"]["write_calls"].get<uint64_t>() * 2048;
  const uint64_t concealed = last.value("host_skipped_frames_in", uint64_t(0));
  const uint64_t played = box["playback"]["frames"].get<uint64_t>();
  EXPECT_LE(played, written + concealed) << "host overloads " << host.report["io"].value("overloads", 0);
  EXPECT_GE(played + 2 * 2048, written) << "written " << written << ", played " << played;
}

}  // namespace
}  // namespace kel::looptest
