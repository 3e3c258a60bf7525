// The main job's verdict on reports of a loop: clean only when nothing was lost either way.
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "tests/support/child_process.h"
#include "tests/support/temp_dir.h"

namespace {

using kel::test::read_file;
using kel::test::TempDir;
using kel::test::write_file;

constexpr uint64_t kStopNs = 10'000'000'000;

// A kel-hal-host report with clean counters, the plug-in's sent and taken counts and its last
// snapshot at kStopNs.
std::string host_report(uint64_t sent, uint64_t took) {
  return R"({"io":{"call_errors":0,"overloads":0},"telemetry":{"samples":[{"mono_ns":)" + std::to_string(kStopNs) +
         R"(,"return_state":1,"tx_frame_drops":0,"tx_slice_drops":0,"tx_encode_errors":0,"rejected_datagrams":0,)"
         R"("underrun_rebases":0,"drift_flushes":0,"host_skipped_frames_playout":0,"tx_slices_sent":)" +
         std::to_string(sent) + R"(,"coverage_requested":)" + std::to_string(took) +
         R"(,"ring_level_frames":700,"ring_setpoint_frames":768,"buffer_frames":256,"net_rtt_us":500,"sample_rate":48000}]},)"
         R"("recording":{"input_peak":0.5}})";
}

// A kel-box-emu report with clean counters, what it received, and marks of what it had sent to the
// plug-in: 1000 datagrams 100 ms before the stop, 1040 at the stop and 1050 in all.
std::string box_report(uint64_t received) {
  return R"({"counters":{"send_failures":0,"scripted_lost_blocks":0,"scripted_lost_slices":0},)"
         R"("faults":{"dropped_blocks":0,"dropped_slices":0},"playback":{"datagrams":)" +
         std::to_string(received) +
         R"(,"blocks_incomplete":0,"missing_slices":0,"sequence_gaps":0},"loopback":{"resyncs":0},)"
         R"("capture_marks":[{"at_ns":)" + std::to_string(kStopNs - 100'000'000) + R"(,"sent":1000},{"at_ns":)" +
         std::to_string(kStopNs) + R"(,"sent":1040},{"at_ns":)" + std::to_string(kStopNs + 50'000'000) +
         R"(,"sent":1050}]})";
}

struct VerdictCase {
  const char* name;
  uint64_t plugin_sent, box_received, plugin_took;
  bool clean;
  const char* reason;
};

TEST(MainJobVerdict, CleanOnlyWhenNothingWasLostEitherWay) {
  const VerdictCase cases[] = {
      {"clean", 500, 500, 1030, true, ""},
      {"tail not taken", 500, 500, 1000, true, ""},
      {"box received more", 500, 507, 1030, false, "the plug-in sent 500 datagrams, the box received 507"},
      {"box received fewer", 500, 490, 1030, false, "the plug-in sent 500 datagrams, the box received 490"},
      {"capture lost on the link", 500, 500, 990, false, "capture datagrams were lost on the link"},
  };
  for (const VerdictCase& c : cases) {
    TempDir dir;
    ASSERT_TRUE(write_file(dir.file("host.json"), host_report(c.plugin_sent, c.plugin_took)));
    ASSERT_TRUE(write_file(dir.file("box.json"), box_report(c.box_received)));
    kel::test::ChildProcess job({std::string(KEL_SOURCE_DIR) + "/tools/run-main-job.sh", "--verdict",
                                 dir.file("host.json"), dir.file("box.json"), "3"},
                                dir.file("out"), dir.file("err"));
    ASSERT_TRUE(job.started());
    const int code = job.wait(std::chrono::seconds(30));
    const std::string out = read_file(dir.file("out"));
    EXPECT_EQ(code, c.clean ? 0 : 1) << c.name << "\n" << out << read_file(dir.file("err"));
    EXPECT_NE(out.find(c.clean ? "VERDICT: CLEAN" : "VERDICT: NOT CLEAN"), std::string::npos) << c.name << "\n" << out;
    EXPECT_NE(out.find(c.reason), std::string::npos) << c.name << "\n" << out;
  }
}

}  // namespace
