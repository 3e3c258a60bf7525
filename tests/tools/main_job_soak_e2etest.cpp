// The main job's soak judgement on sampled processes, and its verdict naming the cause of each
// fault: the machine, the wire or the run.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "tests/support/child_process.h"
#include "tests/support/temp_dir.h"

namespace {

using kel::test::read_file;
using kel::test::TempDir;
using kel::test::write_file;

// Runs tools/run-main-job.sh on prepared files and checks its exit code and the text it prints.
// run_job() starts the script and returns both in a JobRun. The soak test gives it process samples
// with --soak-verdict; the verdict tests give it a host and a box report with --verdict, and two
// of them put kernel counter files beside the reports. The reports come from clean templates in
// which a test changes only the counters it is about, so a fault named in the output can be traced
// to that change.
struct JobRun {
  int code = -1;
  std::string out;
};

JobRun run_job(const TempDir& dir, std::vector<std::string> args) {
  args.insert(args.begin(), std::string(KEL_SOURCE_DIR) + "/tools/run-main-job.sh");
  kel::test::ChildProcess job(args, dir.file("out"), dir.file("err"));
  // A script that did not start leaves the code at -1, which matches neither the 0 nor the 1 the
  // tests expect.
  if (!job.started()) return {};
  JobRun run;
  run.code = job.wait(std::chrono::seconds(30));
  // Both outputs are joined, so a test finds a message whichever stream it was written to, and a
  // failed check prints them all.
  run.out = read_file(dir.file("out")) + read_file(dir.file("err"));
  return run;
}

struct SoakCase {
  const char* name;
  const char* samples;  // "seconds name pid rss_kib descriptors threads" lines
  // Decides the expected exit code: 0 for flat, 1 otherwise.
  bool flat;
  const char* says;
};

// Growth is judged against time. 1000 KiB in 60 s passes, and so do 6000 KiB in 600 s, about 10
// KiB/s, but 20000 KiB in 60 s, over 300 KiB/s, fails. Two more descriptors are already a fault,
// and a single sample cannot show flatness, so it fails too.
TEST(MainJobSoak, MemoryAndDescriptorsMustStayFlat) {
  const SoakCase cases[] = {
      {.name = "flat",
       .samples = "30 kel-hal-host 10 50000 21 9\n30 kel-box-emu 11 8000 7 4\n"
                  "60 kel-hal-host 10 50400 21 9\n60 kel-box-emu 11 8000 7 4\n"
                  "90 kel-hal-host 10 51000 21 9\n90 kel-box-emu 11 8100 7 4\n",
       .flat = true,
       .says = "SOAK: FLAT"},
      {.name = "memory grows",
       .samples = "30 kel-hal-host 10 50000 21 9\n60 kel-hal-host 10 60000 21 9\n90 kel-hal-host 10 70000 21 9\n",
       .flat = false,
       .says = "memory of kel-hal-host grew from 50000 to 70000 KiB over 60 s"},
      {.name = "the host's own telemetry records",
       .samples = "30 kel-hal-host 10 22000 13 8\n330 kel-hal-host 10 25000 13 8\n630 kel-hal-host 10 28000 13 8\n",
       .flat = true,
       .says = "SOAK: FLAT"},
      {.name = "descriptors grow",
       .samples = "30 kel-box-emu 11 8000 7 4\n60 kel-box-emu 11 8000 9 4\n",
       .flat = false,
       .says = "open descriptors of kel-box-emu grew from 7 to 9 over 30 s"},
      {.name = "too short", .samples = "30 kel-box-emu 11 8000 7 4\n", .flat = false, .says = "fewer than two samples"},
  };
  for (const SoakCase& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    ASSERT_TRUE(write_file(dir.file("soak.txt"), c.samples));
    const JobRun run = run_job(dir, {"--soak-verdict", dir.file("soak.txt")});
    EXPECT_EQ(run.code, c.flat ? 0 : 1) << run.out;
    EXPECT_NE(run.out.find(c.says), std::string::npos) << run.out;
    EXPECT_NE(run.out.find("kel-"), std::string::npos) << "no table\n" << run.out;
  }
}

// The capitals are marks that host_report() fills in; until then the text is not valid JSON. The
// other numbers agree with kCleanBox and must be changed together with it: 500 slices sent match
// 500 received. The last datagram taken is block 139, first channel 16, the fifth slice of 4
// channels, so 1035 before the block plus 5 gives the 1040 in box_audio_datagrams.
constexpr const char* kCleanHost =
    R"({"io":{"call_errors":0,"overloads":OVERLOADS},"telemetry":{"samples":[{"mono_ns":10000000000,)"
    R"("return_state":1,"tx_frame_drops":0,"tx_slice_drops":0,"tx_encode_errors":0,"rejected_datagrams":0,)"
    R"("underrun_rebases":0,"drift_trims":TRIMS,"drift_flushes":0,"host_skipped_frames_playout":0,"tx_slices_sent":500,)"
    R"("coverage_requested":1030,"box_audio_taken":1,"box_audio_datagrams":1040,"box_audio_last_sequence":139,)"
    R"("box_audio_last_first_channel":16,"ring_level_frames":700,"ring_setpoint_frames":768,"buffer_frames":256,)"
    R"("net_rtt_us":500,"sample_rate":48000}]},"recording":{"input_peak":0.5}})";
// The marks are in capitals and the keys in lower case, so looking for LATE cannot hit
// late_slices.
constexpr const char* kCleanBox =
    R"({"counters":{"send_failures":0,"scripted_lost_blocks":0,"scripted_lost_slices":0,"capture_datagrams":1040},)"
    R"("faults":{"dropped_blocks":0,"dropped_slices":DROPPED},"playback":{"datagrams":500,)"
    R"("blocks_incomplete":0,"missing_slices":0,"sequence_gaps":GAPS,"late_slices":LATE},"loopback":{"resyncs":RESYNCS},)"
    R"("capture_marks":[{"at_ns":9900000000,"sent":1000,"sequence":138,"capture_before":1030,"slice_channels":4},)"
    R"({"at_ns":10000000000,"sent":1040,"sequence":139,"capture_before":1035,"slice_channels":4}]})";

// Replaces the first occurrence only. The mark has to be in the text: otherwise find() returns
// npos and replace() throws std::out_of_range.
std::string with(std::string text, const std::string& mark, int value) {
  text.replace(text.find(mark), mark.size(), std::to_string(value));
  return text;
}

std::string host_report(int overloads, int trims) {
  return with(with(kCleanHost, "OVERLOADS", overloads), "TRIMS", trims);
}

// All four marks are filled on each call, since one left over would break the JSON. late defaults
// to 0 for the tests that are not about it.
std::string box_report(int gaps, int resyncs, int dropped, int late = 0) {
  return with(with(with(with(kCleanBox, "GAPS", gaps), "RESYNCS", resyncs), "DROPPED", dropped), "LATE", late);
}

// The counts go into the two reports, overloads and trims into the host's and the rest into the
// box's. says lists texts the output must contain, not_said the causes it must not blame.
struct CauseCase {
  const char* name;
  int overloads, trims, gaps, resyncs, dropped, late;
  std::vector<const char*> says;
  std::vector<const char*> not_said;
};

// The same counter can have different causes: resyncs beside sequence gaps belong to the wire, but
// resyncs with no gap mean the box ran late and are put down to the machine. Slices the box
// emulator dropped itself count as injected and not as lost.
TEST(MainJobVerdict, NamesTheCauseOfEachFault) {
  const CauseCase cases[] = {
      {.name = "late host cycles",
       .overloads = 3,
       .trims = 0,
       .gaps = 0,
       .resyncs = 0,
       .dropped = 0,
       .late = 0,
       .says = {"caused by the machine", "overloads = 3"},
       .not_said = {"lost on the wire", "injected by the box emulator"}},
      {.name = "gaps on the wire",
       .overloads = 0,
       .trims = 0,
       .gaps = 5,
       .resyncs = 2,
       .dropped = 0,
       .late = 0,
       .says = {"lost on the wire", "sequence_gaps = 5", "resyncs = 2"},
       .not_said = {"caused by the machine", "injected by the box emulator"}},
      {.name = "output datagrams too late for their block",
       .overloads = 0,
       .trims = 0,
       .gaps = 0,
       .resyncs = 0,
       .dropped = 0,
       .late = 6,
       .says = {"lost on the wire", "late_slices = 6"},
       .not_said = {"caused by the machine", "injected by the box emulator"}},
      {.name = "the box late with nothing missing",
       .overloads = 0,
       .trims = 0,
       .gaps = 0,
       .resyncs = 4,
       .dropped = 0,
       .late = 0,
       .says = {"caused by the machine", "resyncs = 4"},
       .not_said = {"lost on the wire"}},
      {.name = "input trimmed after late host cycles",
       .overloads = 2,
       .trims = 3,
       .gaps = 0,
       .resyncs = 0,
       .dropped = 0,
       .late = 0,
       .says = {"caused by the machine", "overloads = 2", "drift_trims = 3"},
       .not_said = {"lost on the wire", "injected by the box emulator"}},
      {.name = "capture datagrams the box was told to leave out",
       .overloads = 0,
       .trims = 0,
       .gaps = 0,
       .resyncs = 0,
       .dropped = 7,
       .late = 0,
       .says = {"injected by the box emulator", "dropped_slices = 7"},
       .not_said = {"lost on the wire", "caused by the machine"}},
  };
  for (const CauseCase& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    ASSERT_TRUE(write_file(dir.file("host.json"), host_report(c.overloads, c.trims)));
    ASSERT_TRUE(write_file(dir.file("box.json"), box_report(c.gaps, c.resyncs, c.dropped, c.late)));
    const JobRun run = run_job(dir, {"--verdict", dir.file("host.json"), dir.file("box.json"), "3"});
    EXPECT_EQ(run.code, 1) << run.out;
    for (const char* text : c.says) EXPECT_NE(run.out.find(text), std::string::npos) << text << "\n" << run.out;
    for (const char* text : c.not_said) EXPECT_EQ(run.out.find(text), std::string::npos) << text << "\n" << run.out;
  }
}

// The kernels' counters of the two sides, kept beside the reports: datagrams dropped for a full
// socket buffer are named as lost on the wire, on the side that dropped them.
TEST(MainJobVerdict, NamesDatagramsDroppedForAFullSocketBuffer) {
  // The layout is that of the Udp lines in Linux's /proc/net/snmp, where a line of names is
  // followed by a line of values in the same order.
  const std::string header =
      "Udp: InDatagrams NoPorts InErrors OutDatagrams RcvbufErrors SndbufErrors InCsumErrors IgnoredMulti MemErrors\n";
  TempDir dir;
  ASSERT_TRUE(write_file(dir.file("host.json"), host_report(0, 0)));
  ASSERT_TRUE(write_file(dir.file("box.json"), box_report(0, 0, 0)));
  // The 3 stands under SndbufErrors. Both reports are clean, so the exit code of 1 can come only
  // from these two files, which the script finds by name in the reports' directory.
  ASSERT_TRUE(write_file(dir.file("udp-plugin.txt"), header + "Udp: 500 0 0 500 0 3 0 0 0\n"));
  // The 17 appears under InErrors and again under RcvbufErrors, as the same datagrams; the message
  // has to say 17 and not 34.
  ASSERT_TRUE(write_file(dir.file("udp-box.txt"), header + "Udp: 500 0 17 500 17 0 0 0 0\n"));
  const JobRun run = run_job(dir, {"--verdict", dir.file("host.json"), dir.file("box.json"), "3"});
  EXPECT_EQ(run.code, 1) << run.out;
  for (const char* text : {"lost on the wire", "the box's side dropped 17 datagrams for a full receive buffer",
                           "the plug-in's side dropped 3 datagrams for a full send buffer"})
    EXPECT_NE(run.out.find(text), std::string::npos) << text << "\n" << run.out;
}

// The interface counters of the two sides: datagrams the veth link dropped (a full input backlog,
// the machine holding the kernel's packet processing off) are named as the machine's, on the side
// they were going to; the kernel's backlog figures are printed whatever the verdict.
TEST(MainJobVerdict, NamesDatagramsTheLinkDroppedAsTheMachines) {
  // The layout is that of Linux's /proc/net/dev: eight receive columns, then eight transmit
  // columns, with drop the fourth of each.
  const std::string header =
      "Inter-|   Receive                                                |  Transmit\n"
      " face |bytes    packets errs drop fifo frame compressed multicast|bytes    packets errs drop fifo colls carrier "
      "compressed\n";
  TempDir dir;
  ASSERT_TRUE(write_file(dir.file("host.json"), host_report(0, 0)));
  // The box received 496 of the 500 datagrams sent: the 4 the link dropped, named once.
  std::string box = box_report(0, 0, 0);
  // 15 is the length of the text being replaced. The opening quote in the search keeps it from
  // matching capture_datagrams.
  box.replace(box.find(R"("datagrams":500)"), 15, R"("datagrams":496)");
  ASSERT_TRUE(write_file(dir.file("box.json"), box));
  // The 9 drops on lo must be left out of the count. kel0 has its 4 under transmit, and the number
  // follows the colon without a space, so the name cannot be split off at blanks alone.
  ASSERT_TRUE(write_file(dir.file("dev-plugin.txt"), header + "    lo:  100  2 0 9 0 0 0 0  100  2 0 0 0 0 0 0\n"
                                                               "  kel0:1200000  900 0 0 0 0 0 0 900000 500 0 4 0 0 0 0\n"));
  // kel1 shows the same 4 datagrams as receive drops. They are one loss seen from both ends of the
  // link, so the message says 4 and not 8.
  ASSERT_TRUE(write_file(dir.file("dev-box.txt"), header + "  kel1: 900000  496 0 4 0 0 0 0 1200000 900 0 0 0 0 0 0\n"));
  // One row for each CPU, in hexadecimal, with dropped in the second column and squeezed in the
  // third. The figures are the difference of the sums over the rows: dropped goes from 1 to 4,
  // which gives 3, and squeezed from 2 to 2 + 0xb = 13, which gives 11.
  ASSERT_TRUE(write_file(dir.file("softnet-start.txt"), "0000fff0 00000001 00000002\n00000010 00000000 00000000\n"));
  ASSERT_TRUE(write_file(dir.file("softnet-end.txt"), "0001000a 00000004 00000002\n00000020 00000000 0000000b\n"));
  const JobRun run = run_job(dir, {"--verdict", dir.file("host.json"), dir.file("box.json"), "3"});
  EXPECT_EQ(run.code, 1) << run.out;
  for (const char* text : {"caused by the machine", "the veth link dropped 4 datagrams on their way to the box",
                           "the box received 496", "the kernels dropped 4 on the way to the box",
                           "kernel input backlogs (whole machine): 3 dropped, 11 squeezed"})
    EXPECT_NE(run.out.find(text), std::string::npos) << text << "\n" << run.out;
  // The link's 4 drops account for the whole gap between 500 and 496, so nothing may remain to be
  // called lost on the wire, and the other direction must not be named.
  for (const char* text : {"on their way to the plug-in", "lost on the wire"})
    EXPECT_EQ(run.out.find(text), std::string::npos) << text << "\n" << run.out;
}

}  // namespace
