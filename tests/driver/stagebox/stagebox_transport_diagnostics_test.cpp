/*
 * Feeds made-up events, flight records and counters to the transport diagnostics and checks the
 * log lines and incidents that come out. A dump drains the event rings, prints through a sink and
 * stores notable events as incidents, which are copied out afterwards, so the dump has to come
 * first. The sink appends to one static list shared by the tests, which is cleared before lines
 * are counted. Events and drop counters that were already reported are not printed again by the
 * next dump.
 */
#include "driver/stagebox/stagebox_transport_diagnostics.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kel::driver {
namespace {

std::vector<std::string>& lines() {
  static std::vector<std::string> l;
  return l;
}
// Copies the text, so the list does not depend on the caller's buffer. The sink's context pointer
// is unused, hence the null in collect.
void collect_line(void*, const char* line) { lines().emplace_back(line); }
constexpr DumpSink collect{&collect_line, nullptr};

TEST(StageboxTransportDiagnostics, EventLinesCarryTimeKindAndValueAndOverflowIsReportedOnce) {
  StageboxTransportDiagnostics d;
  EventRing io;
  io.push(kEventHostSkip, 256, 1000);
  // Kind 12 has no name, so its line reads kind=unknown but keeps the time and value.
  d.rx_events.push(12, 9, 2000);
  // The ring holds 1024 events, so 1029 pushes lose 5, which the closing line reports as
  // kind=dropped value=5.
  for (int i = 0; i < 1029; ++i) d.tx_events.push(kEventTxPause, 7, 3000);
  lines().clear();
  TransportDumpInputs in;
  // The io ring belongs to the caller and is passed in for the dump, while the rx and tx rings are
  // part of the diagnostics object. Lines come out in the order io, rx, tx.
  in.io_events = &io;
  d.dump_events(1, collect, in);
  ASSERT_EQ(lines().size(), 1u + 1u + 1024u + 1u);
  EXPECT_EQ(lines()[0], "Stagebox#1 [Event] t=1000 kind=host_skip value=256");
  EXPECT_EQ(lines()[1], "Stagebox#1 [Event] t=2000 kind=unknown value=9");
  EXPECT_EQ(lines()[2], "Stagebox#1 [Event] t=3000 kind=tx_pause value=7");
  EXPECT_EQ(lines().back().rfind("Stagebox#1/tx [Event] t=", 0), 0u);
  EXPECT_NE(lines().back().find(" kind=dropped value=5"), std::string::npos);
  lines().clear();
  d.dump_events(1, collect, in);
  EXPECT_TRUE(lines().empty());
}

TEST(StageboxTransportDiagnostics, WorthyEventsBecomeIncidentsWithTheirNeighbours) {
  StageboxTransportDiagnostics d;
  // Trims with value 0 make no incident but serve as neighbours of the pause. The later trim with
  // value 1 does make one, hence two stored.
  for (int i = 0; i < 10; ++i) d.rx_events.push(kEventTrim, 0, 1'000'000 + i * 1000);
  d.rx_events.push(kEventRxPause, 4000, 1'010'000);
  d.rx_events.push(kEventTrim, 1, 1'011'000);
  d.rx_events.push(kEventTrim, 0, 1'012'000);
  lines().clear();
  TransportDumpInputs in;
  // The generation becomes the incident's epoch and the fill level its samples' queued_frames.
  in.playout_generation = 7;
  in.playout_fill_frames = 300;
  d.dump_events(0, collect, in);
  FlightIncident store[16];
  uint32_t stored = 0, write = 0;
  d.copy_incidents(store, &stored, &write);
  ASSERT_EQ(stored, 2u);
  const FlightIncident& pause = store[0];
  EXPECT_EQ(pause.id, 1u);
  EXPECT_EQ(pause.kind, kEventRxPause);
  EXPECT_EQ(pause.frames, 4000u);
  EXPECT_EQ(pause.epoch, 7u);
  // Ten events precede the pause but only the nearest eight are kept. The first of them is at
  // 1,002,000 ns, 8000 ns before the pause, so its rel_us is -8.
  EXPECT_EQ(pause.pre, 8u);
  EXPECT_EQ(pause.post, 2u);
  EXPECT_STREQ(pause.stream, "rx");
  EXPECT_EQ(pause.pre_samples[0].rel_us, -8);
  EXPECT_EQ(pause.pre_samples[0].queued_frames, 300u);
  EXPECT_EQ(pause.pre_samples[0].marker, 2);
  EXPECT_EQ(pause.post_samples[0].rel_us, 1);
  EXPECT_EQ(pause.post_samples[0].seq, 1u);
  EXPECT_EQ(std::string(pause.summary), lines()[10].substr(0, 95));
  EXPECT_EQ(store[1].kind, kEventTrim);
  EXPECT_EQ(store[1].frames, 1u);
}

TEST(StageboxTransportDiagnostics, ReconfigureAndDropLinesOnlyWhenCountersChange) {
  StageboxTransportDiagnostics d;
  TransportDumpInputs in;
  lines().clear();
  // Counters that are still zero print nothing, even on the first dump.
  d.dump_events(3, collect, in);
  EXPECT_TRUE(lines().empty());
  in.quiesce_timeouts = 1;
  in.frame_drops = 4;
  in.slice_drops = 2;
  d.dump_events(3, collect, in);
  ASSERT_EQ(lines().size(), 2u);
  EXPECT_EQ(lines()[0], "Stagebox#3 [Reconfigure] timeouts=1 dropped_frames=0");
  EXPECT_EQ(lines()[1], "Stagebox#3 [TxDrops] encode_errors=0 slice_drops=2 frame_drops=4");
  lines().clear();
  // The inputs are running totals, so the same values again mean nothing new happened.
  d.dump_events(3, collect, in);
  EXPECT_TRUE(lines().empty());
}

TEST(StageboxTransportDiagnostics, FlightRecordersCaptureAShortWriteAfterSixtyFourMoreRecords) {
  StageboxTransportDiagnostics d;
  d.enable_flight_recorders();
  for (int i = 0; i < 10; ++i) d.io_flight.push(FlightRecord{1000 + i, 1, 0, 32, 64, 0, 0});
  d.io_flight.push(FlightRecord{2000, 1, 0, 32, 64, 0, FlightRecord::kFlagShortWrite});
  // With 63 records after the short write the incident is still one short. The flagged record
  // among them starts no incident of its own: only one is stored at the end.
  for (int i = 0; i < 63; ++i) d.io_flight.push(FlightRecord{3000 + i * 1000, 1, 0, 32, 64, 0, i == 3 ? uint16_t(4) : uint16_t(0)});
  d.count_coverage(platform::net::ReceiveTimeSource::kKernel);
  TransportDumpInputs in;
  lines().clear();
  d.dump_events(0, collect, in);
  ASSERT_EQ(lines().size(), 1u) << "not complete yet; only the coverage line";
  EXPECT_EQ(lines()[0], "Stagebox#0 [Coverage] requested=1 present=1 missing=0 truncated=0 stale=0");
  d.io_flight.push(FlightRecord{99000, 1, 0, 32, 64, 0, 0});
  lines().clear();
  d.dump_events(0, collect, in);
  ASSERT_EQ(lines().size(), 2u);
  EXPECT_EQ(lines()[0], "Stagebox#0 [FlightIncident] stream=io id=1 kind=4 epoch=1 seq=0 pre=10 post=64 mono=2000");
  FlightIncident store[16];
  uint32_t stored = 0;
  d.copy_incidents(store, &stored, nullptr);
  ASSERT_EQ(stored, 1u);
  EXPECT_EQ(store[0].pre, 10u);
  // pre counts the ten records seen before the incident, while pre_count is the number of samples
  // kept, at most eight. A record at 1002 lies 998 ns before 2000, which truncates to 0
  // microseconds; the first one after, at 3000, gives 1.
  EXPECT_EQ(store[0].pre_count, 8u);
  EXPECT_EQ(store[0].pre_samples[0].rel_us, -0);
  EXPECT_EQ(store[0].post_count, 8u);
  EXPECT_EQ(store[0].post_samples[0].rel_us, 1);
  EXPECT_STREQ(store[0].stream, "io");
}

TEST(StageboxTransportDiagnostics, EmptyStartTracePrintsZerosAndNoAlignment) {
  lines().clear();
  // A null pointer is fine with a count of 0, and align@-1 says that no record was an alignment.
  StageboxTransportDiagnostics::format_start_trace(nullptr, 0, 0, collect);
  ASSERT_EQ(lines().size(), 1u);
  EXPECT_EQ(lines()[0],
            "Stagebox#0 start-trace: n=0 avail=0..0 max@0 setpt=0>0 sil=0 align@-1 xf=0 fl=0 rb=0 wait=0 short=0 skip=0");
}

TEST(StageboxTransportDiagnostics, StartTraceListsDetailOnlyAfterTrimsOrOvershoot) {
  std::vector<StartTraceRecord> r(20);
  for (size_t k = 0; k < r.size(); ++k) {
    r[k].avail = uint16_t(700 + k);
    r[k].level = uint16_t(700 + k);
    // The first two records are silence without a setpoint. The summary leaves them out of its
    // ranges, so avail starts at 702 and the setpoint reads 768>768.
    r[k].setpoint = k < 2 ? 0 : 768;
    r[k].flags = k < 2 ? StartTraceRecord::kSilence : 0;
  }
  r[2].flags = StartTraceRecord::kAlign;
  lines().clear();
  StageboxTransportDiagnostics::format_start_trace(r.data(), r.size(), 1, collect);
  ASSERT_EQ(lines().size(), 1u) << "quiet starts print only the summary";
  EXPECT_EQ(lines()[0],
            "Stagebox#1 start-trace: n=20 avail=702..719 max@19 setpt=768>768 sil=2 align@2 xf=0 fl=0 rb=0 wait=0 "
            "short=0 skip=0");
  // A single crossfade is enough to bring the detail line. It shows a selection of records, with a
  // + suffix on the shown ones that carry a flag: 0, 2 and 12.
  r[12].flags = StartTraceRecord::kCrossfade;
  lines().clear();
  StageboxTransportDiagnostics::format_start_trace(r.data(), r.size(), 1, collect);
  ASSERT_EQ(lines().size(), 2u);
  EXPECT_EQ(lines()[1], "Stagebox#1 trace i:avail/lvl 0:700/700+1 2:702/702+2 8:708/708 12:712/712+10 16:716/716 19:719/719");
}

TEST(StageboxTransportDiagnostics, MicrosecondsTruncateTowardZeroAndSaturate) {
  EXPECT_EQ(StageboxTransportDiagnostics::to_us(-1500), -1);
  // 5,000,000,000,000 ns is 5,000,000,000 microseconds, too much for a signed 32-bit value, so the
  // result stops at 2,000,000,000.
  EXPECT_EQ(StageboxTransportDiagnostics::to_us(5'000'000'000'000), 2'000'000'000);
  EXPECT_EQ(StageboxTransportDiagnostics::to_us(-5'000'000'000'000), -2'000'000'000);
}

TEST(StageboxTransportDiagnostics, TakesHandOutAndResetHistogramsAndCounters) {
  StageboxTransportDiagnostics d;
  d.tx_packet_hist.add(8000);
  d.rx_batches = 3;
  d.rx_datagrams = 20;
  LatencyHistogram h;
  uint64_t batches = 0, datagrams = 0;
  EXPECT_TRUE(d.take_tx_packet_histogram(h, &batches, &datagrams));
  // 8000 ns falls into bin 8.
  EXPECT_EQ(h.bins[8], 1u);
  EXPECT_EQ(h.count, 1u);
  EXPECT_EQ(h.max_ns, 8000u);
  EXPECT_EQ(batches, 3u);
  EXPECT_EQ(datagrams, 20u);
  // The second take still returns true, but finds the histogram, its maximum and the batch count
  // back at 0.
  EXPECT_TRUE(d.take_tx_packet_histogram(h, &batches, &datagrams));
  EXPECT_EQ(h.count, 0u);
  EXPECT_EQ(h.max_ns, 0u);
  EXPECT_EQ(batches, 0u);
}

}  // namespace
}  // namespace kel::driver
