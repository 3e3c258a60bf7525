/*
 * Checks the exact text of the report lines, where a formatter takes a buffer, its size, a device
 * index and the values to print. Durations go in as nanoseconds and clock rates as parts per
 * billion, and come out as milliseconds and ppm, so scaling, rounding and wording are tested
 * together. Most tests go through line_of, which supplies a full-size buffer; the last one passes
 * a short buffer to test the cut.
 */
#include "driver/stagebox/stagebox_report_lines.h"

#include <gtest/gtest.h>

#include <string>

namespace kel::driver {
namespace {

// The buffer starts uninitialised, so the formatter has to write the terminator itself.
template <typename Fn>
std::string line_of(Fn&& format) {
  char out[kReportLineSize];
  format(out, sizeof out);
  return out;
}

// Peaks are printed with five decimals and rounded: 0.123456 becomes 0.12346.
TEST(StageboxReportLines, FirstSignalSamples) {
  EXPECT_EQ(line_of([](char* o, size_t n) { format_write_mix_line(o, n, 1, 10000, 256, 14, 0.25f); }),
            "Stagebox#1 IO[10000] WriteMix: frames=256 out_ch=14 peak=0.25000");
  EXPECT_EQ(line_of([](char* o, size_t n) { format_read_input_line(o, n, 0, 3, 512, 18, 0.123456f); }),
            "Stagebox#0 IO[3] ReadInput: frames=512 in_ch=18 peak=0.12346");
}

TEST(StageboxReportLines, LatencyModeNamesModeAndSource) {
  // The high byte of the code gives the source, 1 for metadata and 2 for file, and the low byte
  // gives the mode, where 1 is low. Other values fall back: 0x302 has neither a known source nor a
  // known mode, so it prints as reserve with no source named.
  const struct {
    uint16_t code;
    const char* line;
  } cases[] = {
      {0x000, "Stagebox#2 режим задержки: reserve (не назван)"},
      {0x100, "Stagebox#2 режим задержки: reserve (метаданные)"},
      {0x101, "Stagebox#2 режим задержки: low (метаданные)"},
      {0x200, "Stagebox#2 режим задержки: reserve (файл)"},
      {0x201, "Stagebox#2 режим задержки: low (файл)"},
      {0x302, "Stagebox#2 режим задержки: reserve (не назван)"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(line_of([&](char* o, size_t n) { format_latency_mode_line(o, n, 2, c.code); }), c.line) << c.code;
}

TEST(StageboxReportLines, ClockLineWithAndWithoutAHeldRate) {
  ClockLineValues v;
  // 12345.6 ppb is 12.3456 ppm and prints as +12.346. The ring level 383.25 lies exactly between
  // two one-decimal values and prints as 383.2.
  v.raw_ppb = 12345.6;
  v.raw_usable = true;
  v.points = 812;
  v.ring_level = 383.25f;
  v.setpoint = 384;
  v.correction_ppb = -1500.0;
  v.domain_usable = true;
  v.domain_ppb = 12000.0;
  EXPECT_EQ(line_of([&](char* o, size_t n) { format_clock_line(o, n, 0, v); }),
            "Stagebox#0 клок: темп MOTU +12.346 ppm (годен, точек 812), кольцо 383.2/384 кадров, поправка -1.500 ppm, "
            "удержан +12.000 ppm");
  v.raw_ppb = -20.0;
  v.raw_usable = false;
  v.points = 0;
  v.ring_level = 0.0f;
  v.setpoint = 0;
  v.correction_ppb = 0.0;
  // domain_ppb still holds 12000 from above, so the line must go by this flag and not by the
  // value. raw_usable differs: it changes only the word, and the rate is printed either way.
  v.domain_usable = false;
  EXPECT_EQ(line_of([&](char* o, size_t n) { format_clock_line(o, n, 3, v); }),
            "Stagebox#3 клок: темп MOTU -0.020 ppm (копит, точек 0), кольцо 0.0/0 кадров, поправка +0.000 ppm, "
            "удержан нет");
}

TEST(StageboxReportLines, PlayoutSummaryTakesUnderrunsAndJumpsFromTheDevice) {
  // The values 1 to 8 are all different and appear in rising order in the line, so two swapped
  // arguments would show. Underruns (4) and jumps (7) are passed separately from the stats.
  PlayoutStats s;
  s.trims = 1;
  s.crossfades = 2;
  s.flushes = 3;
  s.underrun_rebases = 5;
  s.margin_growths = 6;
  s.start_alignments = 8;
  EXPECT_EQ(line_of([&](char* o, size_t n) { format_playout_summary_line(o, n, 1, s, 4, 7); }),
            "Stagebox#1 тримы 1 (кроссфейд 2, сброс 3), недоборы 4 (снято 5, запас рос 6), скачки шкалы 7, срез старта 8");
}

TEST(StageboxReportLines, PauseLineInMilliseconds) {
  PauseLineValues v;
  v.rx_gap_ns = 5'333'333;
  // 1.335 ms has no exact binary form and prints as 1.33, not 1.34.
  v.tx_interval_ns = 1'335'000;
  v.tx_call_ns = 12'345;
  v.cycle_gap_ns = 10'670'000;
  v.host_skips = 2;
  v.host_skipped_frames = 512;
  v.playout_skipped_frames = 256;
  EXPECT_EQ(line_of([&](char* o, size_t n) { format_pause_line(o, n, 0, v); }),
            "Stagebox#0 паузы мс: приём 5.33, отправка 1.33 (вызов 0.01), цикл 10.67; пропуски CoreAudio 2 (кадров 512, "
            "выброшено 256)");
}

// Puts all samples in one bin, so the quantiles of a line coincide. They read 0.004 ms where the
// maximum allows it and are held to the maximum where it is lower.
LatencyHistogram bin3(uint32_t n, uint64_t max_ns) {
  LatencyHistogram h;
  h.bins[3] = n;
  h.count = n;
  h.max_ns = max_ns;
  return h;
}

TEST(StageboxReportLines, DistributionLines) {
  EXPECT_EQ(line_of([&](char* o, size_t n) { format_rx_gap_distribution_line(o, n, 0, bin3(1000, 9000)); }),
            "Stagebox#0 паузы приёма, распределение мс: p99 0.004, p99,9 0.004, p99,99 0.004, макс 0.009, пакетов 1000");
  // An empty histogram prints zeros rather than leaving the fields out.
  EXPECT_EQ(line_of([&](char* o, size_t n) { format_rx_gap_distribution_line(o, n, 0, LatencyHistogram{}); }),
            "Stagebox#0 паузы приёма, распределение мс: p99 0.000, p99,9 0.000, p99,99 0.000, макс 0.000, пакетов 0");
  // Maxima of 3500 and 3999 ns both print as 0.003, so times are cut to whole microseconds, not
  // rounded.
  EXPECT_EQ(line_of([&](char* o, size_t n) {
              format_io_time_distribution_line(o, n, 1, bin3(10, 3500), bin3(20, 3999), 1'500'000);
            }),
            "Stagebox#1 время драйвера в вызове IO мс: ReadInput p99 0.003, p99,9 0.003, макс 0.003 (10), WriteMix p99 "
            "0.003, p99,9 0.003, макс 0.003 (20); печать лога макс 1.500");
  // 20 datagrams over 3 wakeups is 6.67, printed as 6,7 with a decimal comma.
  EXPECT_EQ(line_of([&](char* o, size_t n) { format_tx_packet_distribution_line(o, n, 0, bin3(5, 4000), 3, 20); }),
            "Stagebox#0 вызов отправки мс: p99 0.004, p99,9 0.004, макс 0.004 (5); приём: пробуждений 3, датаграмм 20 "
            "(6,7 на пробуждение)");
  // With no wakeups the average is given as 0,0 although 7 datagrams were counted, which avoids a
  // division by zero.
  EXPECT_EQ(line_of([&](char* o, size_t n) { format_tx_packet_distribution_line(o, n, 0, LatencyHistogram{}, 0, 7); }),
            "Stagebox#0 вызов отправки мс: p99 0.000, p99,9 0.000, макс 0.000 (0); приём: пробуждений 0, датаграмм 7 "
            "(0,0 на пробуждение)");
  EXPECT_EQ(line_of([&](char* o, size_t n) { format_tx_send_distribution_line(o, n, 2, bin3(4, 8000), 9); }),
            "Stagebox#2 sendto за вызов мс: p50 0.004, p99 0.004, p99,9 0.004, макс 0.008 (4); повторов 9");
}

TEST(StageboxReportLines, LinesAreCutToTheirBuffer) {
  char out[32];
  format_pause_line(out, sizeof out, 0, PauseLineValues{});
  // 31 bytes of text plus the terminator fill the buffer. The limit counts bytes, and a Cyrillic
  // letter takes two in UTF-8, so the prefix compared next is 21 bytes long and lies well before
  // the cut.
  EXPECT_EQ(std::string(out).size(), 31u);
  EXPECT_EQ(std::string(out).rfind("Stagebox#0 паузы", 0), 0u);
}

}  // namespace
}  // namespace kel::driver
