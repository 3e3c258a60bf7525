// The statistics step and reports of a stagebox device, read back from its log as the diagnostic
// tools read them.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "driver/stagebox/latency_report.h"
#include "driver/stagebox/stagebox_device.h"
#include "tests/driver/stagebox/stats_device_rig.h"
#include "tests/support/alloc_counter.h"

namespace kel::driver {
namespace {

using test::StatsDeviceRig;

// The eight segments expected after a 256-frame buffer has been stamped at 48 kHz: 256 / 48000 s
// is 5333.333 us and a margin of 96 frames is 2000 us. The network segments are null because no
// echo time is known at the stamp. They stay null even in tests that script an echo afterwards,
// where it shows only in the LatencyObs line.
const std::vector<std::string> kSegmentLines48k256 = {
    R"(Stagebox#0 [LatencySeg] {"schema":1,"side":"host","gen":1,"i":0,"n":8,"rate":48000,"id":"host_out_buffer","frames":256.000,"us":5333.333,"unc_us":0.000,"origin":"setting","additive":true})",
    R"(Stagebox#0 [LatencySeg] {"schema":1,"side":"host","gen":1,"i":1,"n":8,"rate":48000,"id":"host_out_safety","frames":0.000,"us":0.000,"unc_us":0.000,"origin":"setting","additive":true})",
    R"(Stagebox#0 [LatencySeg] {"schema":1,"side":"host","gen":1,"i":2,"n":8,"rate":48000,"id":"send_packetize","frames":0.000,"us":0.000,"unc_us":0.000,"origin":"setting","additive":true})",
    R"(Stagebox#0 [LatencySeg] {"schema":1,"side":"host","gen":1,"i":3,"n":8,"rate":48000,"id":"net_down","frames":null,"us":null,"unc_us":0.000,"origin":"unknown","additive":true})",
    R"(Stagebox#0 [LatencySeg] {"schema":1,"side":"host","gen":1,"i":4,"n":8,"rate":48000,"id":"net_up","frames":null,"us":null,"unc_us":0.000,"origin":"unknown","additive":true})",
    R"(Stagebox#0 [LatencySeg] {"schema":1,"side":"host","gen":1,"i":5,"n":8,"rate":48000,"id":"mac_rx_margin","frames":96.000,"us":2000.000,"unc_us":1333.333,"origin":"estimated","additive":true})",
    R"(Stagebox#0 [LatencySeg] {"schema":1,"side":"host","gen":1,"i":6,"n":8,"rate":48000,"id":"host_in_buffer","frames":256.000,"us":5333.333,"unc_us":0.000,"origin":"setting","additive":true})",
    R"(Stagebox#0 [LatencySeg] {"schema":1,"side":"host","gen":1,"i":7,"n":8,"rate":48000,"id":"host_in_safety","frames":0.000,"us":0.000,"unc_us":0.000,"origin":"setting","additive":true})",
};

// Starts IO and runs one write-mix buffer, which confirms the 256-frame buffer and stamps it.
void start_and_stamp(StatsDeviceRig& rig) {
  // gtest's ASSERT macros need a void function, and a failure here returns only from this helper,
  // not from the test that called it.
  ASSERT_EQ(rig.device->start_client(1), kAudioHardwareNoError);
  std::vector<float> mix(256 * 14, 0.0f);
  rig.device->write_mix(mix.data(), 256, -1.0);
  ASSERT_NE(rig.device->buffer_stamp(), 0u);
}

// Fills the scripted transport with mostly distinct values, so that a number in a report line can
// be traced to its field. Call it after start_and_stamp, so that the stamped segments do not yet
// see the echo time.
void script_a_period(test::ScriptedStatsTransport& t) {
  t.stats.trims = 1;
  t.stats.crossfades = 2;
  t.stats.flushes = 3;
  t.stats.underrun_rebases = 5;
  t.stats.margin_growths = 6;
  t.stats.start_alignments = 8;
  t.stats.frames_skipped = 64;
  t.stats.ring_level = 100.5f;
  t.stats.setpoint = 96;
  // The low byte selects the mode and the next byte its source, as the expected lines show: 0x101
  // prints low from metadata, 0x201 low from a file and 0x100 reserve from metadata.
  t.mode = 0x101;
  t.latency_mode_changed.store(true);
  // Rates are given in parts per billion and printed in parts per million: 2500 becomes +2.500 and
  // the correction of -750 becomes -0.750.
  t.raw_ppb = 2500.0;
  t.raw_usable = true;
  t.points = 42;
  t.correction_ppb.store(-750.0);
  t.domain_usable = true;
  t.domain_ppb = 2000.0;
  // The round trip is split evenly between the two directions: 500 us each, which is 24 frames at
  // 48 kHz.
  t.echo_us = 1000.0;
  t.max_rx_gap_ns = 5'500'000;
  t.max_tx_interval_ns = 1'250'000;
  t.max_tx_packet_ns = 40'000;
  // The histogram is filled by hand, so bins, count and maximum must agree with each other. The
  // 3900 ns maximum limits the printed percentiles: they read 0.003 here, while the same bin reads
  // 0.004 for tx_packet, whose maximum is 9000 ns.
  t.rx_gap.bins[3] = 100;
  t.rx_gap.count = 100;
  t.rx_gap.max_ns = 3'900;
  t.tx_packet.bins[3] = 2;
  t.tx_packet.count = 2;
  t.tx_packet.max_ns = 9'000;
  t.rx_batches = 4;
  t.rx_datagrams = 10;
  t.tx_send.bins[0] = 7;
  t.tx_send.count = 7;
  t.tx_send.max_ns = 500;
  t.failed_sends = 2;
}

TEST(StageboxStatistics, StepWritesSegmentsSamplesAndReportsInOrder) {
  StatsDeviceRig rig;
  start_and_stamp(rig);
  script_a_period(*rig.transport);
  rig.device->write_first_signal().write(9, 256, 0.5f);
  rig.device->read_first_signal().write(7, 256, 0.25f);
  // Ten reads of 3500 ns and one write of 12000 ns give the counts 10 and 1 in the driver time
  // line. Times print in milliseconds cut to three places, so 3500 ns reads 0.003.
  for (int i = 0; i < 10; ++i) rig.device->read_input_durations().add(3'500);
  rig.device->write_mix_durations().add(12'000);

  rig.device->report_statistics();

  // The comparison covers every line from the first segment on, so a line that is added, missing
  // or out of order fails the test.
  std::vector<std::string> expected = kSegmentLines48k256;
  // Some of these numbers are derived. 10 datagrams over 4 wakeups give 2.5 per wakeup, and the
  // observed margin of 36.500 frames lies 64 below the scripted ring level of 100.5.
  const std::vector<std::string> rest = {
      "Stagebox#0 IO[9] WriteMix: frames=256 out_ch=14 peak=0.50000",
      "Stagebox#0 IO[7] ReadInput: frames=256 in_ch=18 peak=0.25000",
      "Stagebox#0 режим задержки: low (метаданные)",
      "Stagebox#0 клок: темп MOTU +2.500 ppm (годен, точек 42), кольцо 100.5/96 кадров, поправка -0.750 ppm, удержан "
      "+2.000 ppm",
      "Stagebox#0 тримы 1 (кроссфейд 2, сброс 3), недоборы 0 (снято 5, запас рос 6), скачки шкалы 0, срез старта 8",
      R"(Stagebox#0 [LatencyObs] {"schema":1,"side":"host","t_s":1.000,"rate":48000,"observed":[{"id":"mac_rx_margin","frames":36.500},{"id":"net_down","frames":24.000},{"id":"net_up","frames":24.000}]})",
      "Stagebox#0 паузы мс: приём 5.50, отправка 1.25 (вызов 0.04), цикл 0.00; пропуски CoreAudio 0 (кадров 0, "
      "выброшено 64)",
      "Stagebox#0 паузы приёма, распределение мс: p99 0.003, p99,9 0.003, p99,99 0.003, макс 0.003, пакетов 100",
      "Stagebox#0 время драйвера в вызове IO мс: ReadInput p99 0.003, p99,9 0.003, макс 0.003 (10), WriteMix p99 "
      "0.012, p99,9 0.012, макс 0.012 (1); печать лога макс 0.000",
      "Stagebox#0 вызов отправки мс: p99 0.004, p99,9 0.004, макс 0.009 (2); приём: пробуждений 4, датаграмм 10 (2,5 "
      "на пробуждение)",
      "Stagebox#0 sendto за вызов мс: p50 0.000, p99 0.000, p99,9 0.000, макс 0.000 (7); повторов 2",
  };
  expected.insert(expected.end(), rest.begin(), rest.end());
  EXPECT_EQ(rig.lines_from("Stagebox#0 [LatencySeg]"), expected);
  // The step also asks the transport for its margin, and it does so with the confirmed buffer size
  // of 256 frames. Afterwards no further step is due.
  EXPECT_EQ(rig.transport->margin_asked_for.load(), 256u);
  EXPECT_FALSE(rig.device->statistics_due());
}

TEST(StageboxStatistics, StepPublishesTheMeasuredGapsAsRunningMaxima) {
  StatsDeviceRig rig;
  start_and_stamp(rig);
  script_a_period(*rig.transport);
  std::vector<float> mix(256 * 14, 0.0f);
  // start_and_stamp has already made one write, so moving the clock before the second makes the
  // gap between them exactly 7 ms.
  rig.steady_ns += 7'000'000;
  rig.device->write_mix(mix.data(), 256, -1.0);  // a 7 ms write gap
  // A read-input sample is needed for the step to go on to its gap reports and publish the page.
  // Without one it stops after the segments and the write-mix line, as a later test checks.
  rig.device->read_first_signal().write(1, 256, 0.0f);
  const uint64_t before = rig.device->telemetry_publications();
  rig.device->report_statistics();
  EXPECT_EQ(rig.device->telemetry_publications(), before + 1);
  TelemetrySnapshot s = rig.read_page();
  EXPECT_EQ(s.io_active, 1u);
  EXPECT_EQ(s.rx_gap_max_ns, 5'500'000u);
  EXPECT_EQ(s.tx_gap_max_ns, 1'250'000u);
  EXPECT_EQ(s.tx_call_max_ns, 40'000u);
  EXPECT_EQ(s.callback_gap_max_ns, 7'000'000u);

  // One value shrinks and the other grows. The page must keep 5.5 ms for receive and rise from
  // 1.25 to 9 ms for transmit.
  rig.transport->max_rx_gap_ns = 1'000;  // smaller: the running maximum stays
  rig.transport->max_tx_interval_ns = 9'000'000;
  rig.device->read_first_signal().write(2, 256, 0.0f);
  rig.device->report_statistics();
  s = rig.read_page();
  EXPECT_EQ(s.rx_gap_max_ns, 5'500'000u);
  EXPECT_EQ(s.tx_gap_max_ns, 9'000'000u);
  EXPECT_EQ(s.callback_gap_max_ns, 7'000'000u) << "the write gap was taken by the first step";
  EXPECT_GT(rig.device->report_max_ns(), 0u) << "the step timed its read-input block";

  // A full stop and a new client make a fresh IO start. The page is read with no statistics step
  // in between, so the zeros come from the start itself.
  rig.device->force_stop();
  ASSERT_EQ(rig.device->start_client(2), kAudioHardwareNoError);
  s = rig.read_page();
  EXPECT_EQ(s.rx_gap_max_ns, 0u) << "IO start clears the maxima";
  EXPECT_EQ(s.tx_gap_max_ns, 0u);
  EXPECT_EQ(s.callback_gap_max_ns, 0u);
}

TEST(StageboxStatistics, WithoutAReadInputSampleOnlySegmentsAndWriteMixAreWritten) {
  StatsDeviceRig rig;
  start_and_stamp(rig);
  rig.device->write_first_signal().write(10000, 128, 1.0f);
  // The counter is read just before the step, because starting IO may already have published the
  // page.
  const uint64_t before = rig.device->telemetry_publications();
  rig.device->report_statistics();
  std::vector<std::string> expected = kSegmentLines48k256;
  expected.push_back("Stagebox#0 IO[10000] WriteMix: frames=128 out_ch=14 peak=1.00000");
  EXPECT_EQ(rig.lines_from("Stagebox#0 [LatencySeg]"), expected);
  EXPECT_EQ(rig.device->telemetry_publications(), before);
  // The time of the read-input block stays zero because that block was never entered.
  EXPECT_EQ(rig.device->report_max_ns(), 0u);
}

TEST(StageboxStatistics, LatencyModeIsReportedOnlyWhenTheTransportSaysItChanged) {
  StatsDeviceRig rig;
  ASSERT_EQ(rig.device->start_client(1), kAudioHardwareNoError);
  // The mode is set only after the IO start, because the start writes a mode line of its own and
  // would otherwise produce the very line that must be absent below.
  rig.transport->mode = 0x201;
  rig.device->read_first_signal().write(1, 256, 0.0f);
  rig.device->report_statistics();
  EXPECT_EQ(rig.log.count("Stagebox#0 режим задержки: low (файл)"), 0u);
  // The mode value is the same as before and only the flag is raised, so the flag alone decides
  // whether the line is written. The final count of one covers both steps.
  rig.transport->latency_mode_changed.store(true);
  rig.device->read_first_signal().write(2, 256, 0.0f);
  rig.device->report_statistics();
  EXPECT_EQ(rig.log.count("Stagebox#0 режим задержки: low (файл)"), 1u);
}

TEST(StageboxStatistics, IoStartWritesModeAndSummaryAndTheStopWritesTheSummaryAgain) {
  StatsDeviceRig rig(1);
  rig.transport->mode = 0x100;
  rig.transport->stats.trims = 4;
  ASSERT_EQ(rig.device->start_client(1), kAudioHardwareNoError);
  const std::vector<std::string> start = rig.lines_from("StageboxDevice: start_io");
  const std::vector<std::string> expected_start = {
      "StageboxDevice: start_io",
      "Stagebox#1 настройки замера: fw_margin_half_quanta=0 grow_only_below_ms=4",
      "Stagebox#1 режим задержки: reserve (метаданные)",
      "Stagebox#1 тримы 4 (кроссфейд 0, сброс 0), недоборы 0 (снято 0, запас рос 0), скачки шкалы 0, срез старта 0",
  };
  // The size is asserted first because the next line builds a range over four elements. Further
  // lines may follow at the start and are not compared.
  ASSERT_GE(start.size(), expected_start.size());
  EXPECT_EQ(std::vector<std::string>(start.begin(), start.begin() + 4), expected_start);

  // A different trim count and one timeline jump set the summary of the stop apart from that of
  // the start, so a count of one can only mean the stop wrote it.
  rig.transport->stats.trims = 5;
  rig.device->count_timeline_jump();
  rig.device->stop_client(1);
  EXPECT_EQ(rig.log.count("Stagebox#1 тримы 5 (кроссфейд 0, сброс 0), недоборы 0 (снято 0, запас рос 0), скачки "
                          "шкалы 1, срез старта 0"),
            1u);
}

TEST(StageboxStatistics, DeviceWithoutTransportWritesOnlyItsSamples) {
  // With a null transport the step must skip all that reads from it. The two sample lines then
  // stand alone, with no segments and no clock or gap reports.
  StatsDeviceRig rig(2, nullptr);
  rig.device->write_first_signal().write(1, 64, 0.5f);
  rig.device->read_first_signal().write(2, 64, 0.5f);
  rig.device->report_statistics();
  EXPECT_EQ(rig.lines_from("Stagebox#2 IO["),
            (std::vector<std::string>{"Stagebox#2 IO[1] WriteMix: frames=64 out_ch=14 peak=0.50000",
                                      "Stagebox#2 IO[2] ReadInput: frames=64 in_ch=18 peak=0.50000"}));
}

TEST(StageboxStatistics, SegmentReportCountsTheLinesItWrote) {
  StatsDeviceRig rig(3);
  HostLatencyInputs in;
  in.rate = 96000;
  in.host_buffer_frames = 128;
  in.packet_frames = 128;
  in.margin_frames = 256;
  in.quantum_frames = 128;
  in.echo_rtt_us = 500.0;
  // The generation is above 2147483647, the largest signed 32-bit value, so it would print as
  // negative if it were formatted as a signed int.
  EXPECT_EQ(report_latency_segments(in, 4'000'000'000u, *rig.device), 8u);
  const std::vector<std::string> lines = rig.lines_from("Stagebox#3 [LatencySeg]");
  ASSERT_EQ(lines.size(), 8u);
  // Half of the 500 us echo is 250 us for one direction, which is 24 frames at 96 kHz.
  EXPECT_EQ(lines[3],
            R"(Stagebox#3 [LatencySeg] {"schema":1,"side":"host","gen":4000000000,"i":3,"n":8,"rate":96000,"id":"net_down","frames":24.000,"us":250.000,"unc_us":250.000,"origin":"estimated","additive":true})");
  // The margin of 256 frames is 2666.667 us at 96 kHz, and its uncertainty is one quantum of 128
  // frames, 1333.333 us.
  EXPECT_EQ(lines[5],
            R"(Stagebox#3 [LatencySeg] {"schema":1,"side":"host","gen":4000000000,"i":5,"n":8,"rate":96000,"id":"mac_rx_margin","frames":256.000,"us":2666.667,"unc_us":1333.333,"origin":"setting","additive":true})");
}

TEST(StageboxStatistics, SegmentRecordThatDoesNotFitIsSkipped) {
  LatencySegment s;
  s.origin = LatencySegment::kMeasured;
  // In fixed notation 1e200 has 201 digits before the point, so two such numbers alone overrun the
  // 320-byte buffer. The result must be 0 and not a truncated JSON record.
  s.frames = 1e200;
  s.us = 1e200;
  char out[320];
  EXPECT_EQ(format_latency_segment_record(out, sizeof out, 1, 0, 8, 48000, s), 0u);
  s.frames = 1.0;
  s.us = 1.0;
  char small[64];
  EXPECT_EQ(format_latency_segment_record(small, sizeof small, 1, 0, 8, 48000, s), 0u);
  // The same segment that failed with 64 bytes succeeds with 320, so the size of the buffer was
  // the reason for the refusal.
  EXPECT_GT(format_latency_segment_record(out, sizeof out, 1, 0, 8, 48000, s), 0u);
}

TEST(StageboxStatistics, StatisticsStepAllocatesNothing) {
  StatsDeviceRig rig;
  start_and_stamp(rig);
  script_a_period(*rig.transport);
  rig.device->read_first_signal().write(1, 256, 0.1f);
  rig.device->write_first_signal().write(1, 256, 0.1f);
  // The counter starts after the rig, the scripted values and the samples are in place, so the
  // allocations of the setup are not counted. The two reports called directly after the step are
  // held to the same rule.
  test::AllocationCounter counter;
  rig.device->report_statistics();
  rig.device->report_latency_mode();
  rig.device->report_playout_summary();
  EXPECT_EQ(counter.count(), 0u);
}

}  // namespace
}  // namespace kel::driver
