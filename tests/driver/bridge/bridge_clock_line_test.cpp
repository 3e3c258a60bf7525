/*
 * Checks the one-line status text of the bridge clock: its exact wording, its cut at 255
 * characters, and the computation of the window rate in ppm. typical fills a BridgeClockLine with
 * sample values; the tests format it into a wide buffer to see the whole line, or send it through
 * a captured log to see what is kept. The order of the fields matters, because whatever stands
 * late in a long line is lost in the log.
 */
#include <arpa/inet.h>

#include <gtest/gtest.h>

#include <cfloat>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "driver/bridge/bridge_clock_line.h"
#include "tests/support/alloc_counter.h"
#include "tests/support/captured_log.h"

namespace kel::driver {
namespace {

constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();

// The address stays in network byte order, as inet_pton stores it.
uint32_t ipv4(const char* text) {
  in_addr a{};
  inet_pton(AF_INET, text, &a);
  return a.s_addr;
}

// The log's lines after its start banner.
std::vector<std::string> logged(test::CapturedLog& log) {
  std::vector<std::string> out;
  for (auto& line : log.lines())
    if (line.rfind("=== ", 0) != 0) out.push_back(line);
  return out;
}

// The 2048 bytes hold the typical line uncut. The string is built from the returned count, so a
// wrong count fails the comparison too.
std::string format_wide(const BridgeClockLine& v) {
  char out[2048];
  const size_t n = format_bridge_clock_line(v, out, sizeof out);
  return std::string(out, n);
}

BridgeClockLine typical() {
  BridgeClockLine v;
  v.server_address = ipv4("10.0.0.5");
  v.loopback = false;
  v.ptp_active = true;
  v.max_rx_gap_us = 1234;
  v.max_kernel_gap_us = 56;
  v.rx_peak = 0.5f;
  v.pull_peak = 0.25f;
  v.rate_points = 42;
  // These show the rounding: 12.34 prints as 12.3, 5.06 as 5.1, and 2600 ns as 3us.
  v.rate_raw_ppb = 12.34;
  v.rate_spread = 5.06;
  v.rate_jitter_ns = 2600.0;
  v.domain_rate_usable = true;
  v.production_ppm = 1.26;
  v.production_window_ppm = -3.04;
  // Puts the ! behind the production rates.
  v.production_warning = true;
  v.voids = 7;
  v.timeline_steps = 2;
  v.rx_fill = 512;
  v.rx_underruns = 3;
  v.tx_underruns = 4;
  v.overruns = 5;
  v.trims = 6;
  v.pulls = 1000;
  v.trimmed_samples = 77;
  v.blocks_seen = 100000;
  v.missed_blocks = 9;
  v.partial_blocks = 8;
  v.resyncs = 1;
  v.rx_written_samples = 6400000;
  v.host_frames_read = 6399936;
  v.resampler_bypass = 11;
  v.resampler_interp = 12;
  v.jb_in = 13;
  v.jb_out = 14;
  v.jb_silence = 15;
  v.primes = 2;
  // Appears in the line as jbskip.
  v.rx_ring_writes = 16;
  v.rx_target_ms = 1;
  v.rx_trim_ms = 3;
  v.depth_changes = 4;
  v.ber_active = true;
  v.ber_locked = true;
  v.ber_channel = 5;
  v.ber_captured = 480000;
  v.ber_compared = 400000;
  // The error rate divides by the compared count, not the captured one: 4 / 400000 = 1.000e-05.
  v.ber_mismatched = 4;
  v.ber_relocks = 1;
  v.ber_slip_last = -3;
  v.ber_slip_total = -10;
  v.ber_drops = 0;
  v.identical_blocks = 17;
  return v;
}

TEST(BridgeClockLine, TypicalValuesGiveTheGoldenLineAndTheLogKeepsItsFirst255Bytes) {
  const std::string golden =
      "[KelvaneBridge] clock: addr=10.0.0.5 loopback=0 ptp=1 | maxgap=1234us kgap=56us rxpeak=0.5000 pullpeak=0.2500"
      " | rate pts=42 raw=12.3 ppb spread=5.1 jit=3us usable=1 prod=+1.3/-3.0ppm! void=7 tstep=2"
      " | rxfill=512 rxunder=3 txunder=4 over=5 trims=6 pulls=1000 trimspl=77"
      " | blocks=100000 miss=9 partial=8 resync=1 wr=6400000 rd=6399936"
      " | bypass=11 interp=12"
      " | jb_in=13 jb_out=14 jb_sil=15 primes=2 jbskip=16 depth=1/3 chg=4"
      " | ber on=1 lock=1 ch=5 cap=480000 cmp=400000 err=4 rate=1.000e-05 relock=1 slip=-3/-10 drop=0"
      " | txdup=17";
  EXPECT_EQ(format_wide(typical()), golden);

  test::CapturedLog log;
  log_bridge_clock_line(log.log(), typical());
  EXPECT_EQ(logged(log), (std::vector<std::string>{golden.substr(0, 255)}));
}

TEST(BridgeClockLine, ZeroValuesShowNoWarningMarkAndARateOfZero) {
  const std::string golden =
      "[KelvaneBridge] clock: addr=0.0.0.0 loopback=0 ptp=0 | maxgap=0us kgap=0us rxpeak=0.0000 pullpeak=0.0000"
      " | rate pts=0 raw=0.0 ppb spread=0.0 jit=0us usable=0 prod=+0.0/+0.0ppm void=0 tstep=0"
      " | rxfill=0 rxunder=0 txunder=0 over=0 trims=0 pulls=0 trimspl=0"
      " | blocks=0 miss=0 partial=0 resync=0 wr=0 rd=0"
      " | bypass=0 interp=0"
      " | jb_in=0 jb_out=0 jb_sil=0 primes=0 jbskip=0 depth=0/0 chg=0"
      " | ber on=0 lock=0 ch=0 cap=0 cmp=0 err=0 rate=0.000e+00 relock=0 slip=0/0 drop=0"
      " | txdup=0";
  BridgeClockLine zero;
  zero.ber_mismatched = 9;  // nothing compared: the rate stays 0
  // Only the error count differs from the all-zero line.
  EXPECT_EQ(format_wide(zero), std::string(golden).replace(golden.find("err=0"), 5, "err=9"));
}

// The values the line reads and zeroes are gone once written, so they must survive the log's cut
// however wide every other value gets.
TEST(BridgeClockLine, ResetValuesSurviveTheLogCutAtMaximalWidths) {
  BridgeClockLine v;
  v.server_address = ipv4("255.255.255.255");
  v.loopback = true;
  v.ptp_active = true;
  v.max_rx_gap_us = kMax;
  v.max_kernel_gap_us = kMax;
  // The widest text a finite float can give here: a sign, 39 digits, the point and four decimals,
  // 45 characters.
  v.rx_peak = -FLT_MAX;
  v.pull_peak = -FLT_MAX;
  v.rate_points = kMax;
  v.rate_raw_ppb = -DBL_MAX;
  v.rate_spread = -DBL_MAX;
  v.rate_jitter_ns = -DBL_MAX;
  v.production_ppm = -DBL_MAX;
  v.production_window_ppm = -DBL_MAX;
  v.production_warning = true;
  v.voids = v.timeline_steps = v.rx_underruns = v.tx_underruns = v.overruns = kMax;
  v.rx_fill = UINT32_MAX;
  v.ber_slip_last = v.ber_slip_total = std::numeric_limits<int64_t>::min();

  const std::string flt = "-340282346638528859811704183484516925440.0000";
  // The part that must survive takes 240 of the 255 characters, and the cut then falls inside the
  // 20 digits of the rate points. Another wide value placed before its end would push it out.
  const std::string head = "[KelvaneBridge] clock: addr=255.255.255.255 loopback=1 ptp=1 | maxgap=18446744073709551615us"
                           " kgap=18446744073709551615us rxpeak=" + flt + " pullpeak=" + flt + " | rate pts=";

  char cut[BridgeClockLine::kTextSize];
  const size_t n = format_bridge_clock_line(v, cut, sizeof cut);
  // The count is what was kept, not the length of the full text as snprintf would return.
  EXPECT_EQ(n, 255u);
  EXPECT_EQ(std::string(cut, n).substr(0, head.size()), head);

  test::CapturedLog log;
  log_bridge_clock_line(log.log(), v);
  const auto lines = logged(log);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].size(), 255u);
  EXPECT_EQ(lines[0].substr(0, head.size()), head);
}

TEST(BridgeClockLine, FormattingIntoTheFixedBufferDoesNotAllocate) {
  const BridgeClockLine v = typical();
  char out[BridgeClockLine::kTextSize];
  // Created after the values are ready, so that only the formatting call is counted.
  test::AllocationCounter counter;
  format_bridge_clock_line(v, out, sizeof out);
  EXPECT_EQ(counter.count(), 0u);
  EXPECT_EQ(format_bridge_clock_line(v, out, 0), 0u);
  // One byte has room for the NUL alone, so no characters are counted.
  EXPECT_EQ(format_bridge_clock_line(v, out, 1), 0u);
  EXPECT_EQ(out[0], '\0');
}

TEST(BridgeClockLine, ProductionWindowRateIsPpmOfTheNominalRateOverAtLeastOneSecond) {
  struct Case {
    uint64_t frames;
    uint64_t start_ns;
    uint64_t end_ns;
    uint32_t rate;
    double ppm;
  };
  // The rate is frames per second against the nominal one: 96048 frames in 2 s are 48024 per
  // second, 24 above 48000, so 500 ppm. 479 extra frames give about 9979 ppm and pass, while 481
  // give about 10021 and are reported as 0. Windows that are shorter than one second, hold no
  // frames, run backwards or lack a nominal rate give 0 too.
  const Case cases[] = {
      {48000, 0, 1'000'000'000, 48000, 0.0},
      {96048, 5'000'000'000, 7'000'000'000, 48000, 500.0},
      {47952, 0, 1'000'000'000, 48000, -1000.0},
      {48479, 0, 1'000'000'000, 48000, 9979.166667},  // near the limit: kept
      {48481, 0, 1'000'000'000, 48000, 0.0},       // beyond it: 0
      {24000, 0, 999'999'999, 48000, 0.0},         // shorter than 1 s
      {0, 0, 2'000'000'000, 48000, 0.0},           // empty window
      {48000, 2'000'000'000, 1'000'000'000, 48000, 0.0},  // end before start
      {48000, 0, 1'000'000'000, 0, 0.0},           // no rate
  };
  // The tolerance covers the expected 9979.166667, which is rounded to six decimals.
  for (const auto& c : cases)
    EXPECT_NEAR(production_window_ppm(c.frames, c.start_ns, c.end_ns, c.rate), c.ppm, 1e-5)
        << c.frames << " frames over " << (c.end_ns - c.start_ns) << " ns";
}

}  // namespace
}  // namespace kel::driver
