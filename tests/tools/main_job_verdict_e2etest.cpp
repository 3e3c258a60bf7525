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

// Where the box's capture stream stood at the plug-in's last datagram: how many capture datagrams
// it had taken in all, and the block sequence and first channel of the last.
struct TakenAudio {
  uint64_t datagrams = 0;
  uint32_t last_sequence = 0;
  uint16_t last_first_channel = 0;
  bool taken = true;
};

// A kel-hal-host report with clean counters, the plug-in's sent count and what it took of the box's
// capture, and its last snapshot at kStopNs. Its count of everything taken from the box
// (coverage_requested) stays beyond what the box sent 50 ms before the stop.
std::string host_report(uint64_t sent, const TakenAudio& took) {
  return R"({"io":{"call_errors":0,"overloads":0},"telemetry":{"samples":[{"mono_ns":)" + std::to_string(kStopNs) +
         R"(,"return_state":1,"tx_frame_drops":0,"tx_slice_drops":0,"tx_encode_errors":0,"rejected_datagrams":0,)"
         R"("underrun_rebases":0,"drift_trims":0,"drift_flushes":0,"host_skipped_frames_playout":0,"tx_slices_sent":)" +
         std::to_string(sent) + R"(,"coverage_requested":1030,"box_audio_datagrams":)" +
         std::to_string(took.datagrams) + R"(,"box_audio_last_sequence":)" + std::to_string(took.last_sequence) +
         R"(,"box_audio_last_first_channel":)" + std::to_string(took.last_first_channel) +
         R"(,"box_audio_taken":)" + (took.taken ? "1" : "0") +
         R"(,"ring_level_frames":700,"ring_setpoint_frames":768,"buffer_frames":256,"net_rtt_us":500,"sample_rate":48000}]},)"
         R"("recording":{"input_peak":0.5}})";
}

// A kel-box-emu report with clean counters, what it received, and marks of the capture blocks it
// sent to the plug-in: blocks 100 to 139 of five 4-channel datagrams each (18 channels), block 100
// after 800 capture datagrams; and 1000 datagrams of all kinds 100 ms before the stop, 1040 at the
// stop and 1050 in all.
std::string box_report(uint64_t received) {
  std::string marks;
  for (uint32_t k = 0; k < 40; ++k) {
    const int64_t at = int64_t(kStopNs) - 100'000'000 + int64_t(k) * 3'750'000;
    if (!marks.empty()) marks += ",";
    marks += R"({"at_ns":)" + std::to_string(at) + R"(,"sent":)" + std::to_string(1000 + k) + R"(,"sequence":)" +
             std::to_string(100 + k) + R"(,"capture_before":)" + std::to_string(800 + 5 * k) +
             R"(,"slice_channels":4})";
  }
  return R"({"capture_sequence":140,"counters":{"send_failures":0,"scripted_lost_blocks":0,"scripted_lost_slices":0,)"
         R"("capture_datagrams":1000},)"
         R"("faults":{"dropped_blocks":0,"dropped_slices":0},"playback":{"datagrams":)" +
         std::to_string(received) +
         R"(,"blocks_incomplete":0,"missing_slices":0,"sequence_gaps":0,"late_slices":0},"loopback":{"resyncs":0},)"
         R"("capture_marks":[)" + marks + "]}";
}

struct VerdictCase {
  const char* name;
  uint64_t plugin_sent, box_received;
  TakenAudio took;
  bool clean;
  const char* reason;
};

TEST(MainJobVerdict, CleanOnlyWhenNothingWasLostEitherWay) {
  // Block 130 starts after 800 + 5 * 30 = 950 capture datagrams; its datagram at channel 8 is the 953rd.
  const VerdictCase cases[] = {
      {"clean", 500, 500, {.datagrams = 953, .last_sequence = 130, .last_first_channel = 8}, true, ""},
      {"the tail after the last datagram taken is no loss", 500, 500,
       {.datagrams = 901, .last_sequence = 120, .last_first_channel = 0}, true, "(1000 in all)"},
      {"box received more", 500, 507, {.datagrams = 953, .last_sequence = 130, .last_first_channel = 8}, false,
       "the plug-in sent 500 datagrams, the box received 507"},
      {"box received fewer", 500, 490, {.datagrams = 953, .last_sequence = 130, .last_first_channel = 8}, false,
       "the plug-in sent 500 datagrams, the box received 490"},
      {"a handful lost within the last 50 ms", 500, 500,
       {.datagrams = 953 - 14, .last_sequence = 130, .last_first_channel = 8}, false,
       "capture datagrams were lost on the link: the box sent 953 through the last one the plug-in took (block 130, "
       "channel 8), the plug-in took 939"},
      {"one lost in the last block", 500, 500, {.datagrams = 952, .last_sequence = 130, .last_first_channel = 8},
       false, "capture datagrams were lost on the link"},
      {"the last channel slice of the last block", 500, 500,
       {.datagrams = 955, .last_sequence = 130, .last_first_channel = 16}, true, ""},
      {"a block the box kept no mark of", 500, 500, {.datagrams = 953, .last_sequence = 7, .last_first_channel = 0},
       false, "the box kept no mark of block 7"},
      {"nothing taken", 500, 500, {.datagrams = 0, .last_sequence = 0, .last_first_channel = 0, .taken = false},
       false, "the plug-in took no capture datagram"},
  };
  for (const VerdictCase& c : cases) {
    TempDir dir;
    ASSERT_TRUE(write_file(dir.file("host.json"), host_report(c.plugin_sent, c.took)));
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
