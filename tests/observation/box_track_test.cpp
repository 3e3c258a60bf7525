/*
 * Checks the way from a box's telemetry text to the verdict shown to the user. parse_box_sample
 * turns text into a BoxSample, track_box_sample adds samples in time order to a BoxTrack,
 * summarize_box_track reduces the track to a BoxSummary, and measurement_verdict weighs the
 * summaries together with the driver's log window. The verdict tests build their summaries
 * directly, so they do not depend on the tracking. Verdict texts are compared word for word, so a
 * change of wording has to be made here too.
 */
#include "observation/box_track.h"

#include <gtest/gtest.h>

#include "observation/measurement_verdict.h"

namespace {

using namespace kel::driver::measure;

// An answered sample with only the fields the tracking tests vary; the other counters keep their
// defaults.
BoxSample sample_with(uint64_t sent, uint64_t xruns, uint64_t received = 0, uint64_t fps = 0, double rtt = 1.0) {
  BoxSample s;
  s.ok = true;
  s.http_rtt_ms = rtt;
  s.counters[kPacketsSent] = sent;
  s.counters[kAlsaXruns] = xruns;
  s.counters[kPacketsReceived] = received;
  s.capture_fps = fps;
  return s;
}

// The reader is lenient: digits in quotes count, and 7abc gives 7. A wrong type, null or a
// negative number leaves a counter at 0 and does not spoil the rest of the sample.
TEST(BoxSample, ParsesFlatTelemetry) {
  const BoxSample s = parse_box_sample(
      R"({"nested": {"alsa_xruns": 9}, "alsa_xruns": 4, "ok": true, "packets_sent": "12", "packets_lost": 7abc,
          "read_errors": true, "playback_xruns": null, "link_flaps": -3, "cpu_load": 0.5, "cpu_temp_c": "x",
          "latency_mode": "low", "sample_rate": 48000 })",
      2.5);
  EXPECT_TRUE(s.ok);
  EXPECT_DOUBLE_EQ(s.http_rtt_ms, 2.5);
  EXPECT_EQ(s.counters[kAlsaXruns], 9u);  // the first occurrence anywhere counts
  EXPECT_EQ(s.counters[kPacketsSent], 12u);
  EXPECT_EQ(s.counters[kPacketsLost], 7u);
  EXPECT_EQ(s.counters[kReadErrors], 0u);
  EXPECT_EQ(s.counters[kPlaybackXruns], 0u);
  EXPECT_EQ(s.counters[kLinkFlaps], 0u);
  EXPECT_DOUBLE_EQ(s.cpu_load, 0.5);
  EXPECT_DOUBLE_EQ(s.cpu_temp_c, 0);
  EXPECT_EQ(s.latency_mode, "low");
  EXPECT_EQ(s.sample_rate, 48000u);
  // A state of "ok" serves as well as "ok": true. Counters alone do not make a sample valid.
  EXPECT_TRUE(parse_box_sample(R"({"state": "ok"})", 0).ok);
  EXPECT_FALSE(parse_box_sample(R"({"alsa_xruns": 3})", 0).ok);
  EXPECT_FALSE(parse_box_sample("", 0).ok);
}

// Unanswered polls only add to failed; they must leave no deltas, rises or round-trip times
// behind.
TEST(BoxTrack, NeverAnsweredBox) {
  BoxTrack t{{"10.0.0.1", "a"}};
  for (int i = 0; i < 5; ++i) track_box_sample(t, BoxSample{}, i);
  const BoxSummary s = summarize_box_track(t);
  EXPECT_EQ(s.samples, 0);
  EXPECT_EQ(s.failed, 5);
  EXPECT_EQ(s.delta, BoxCounters{});
  EXPECT_EQ(s.http_rtt_ms.max, 0);
  EXPECT_TRUE(s.rises.empty());
}

// The xruns go 5, 3, 7, 7. The one rise is 3 to 7, so 4 at 2 s, while the delta is last minus
// first, 7 - 5 = 2. The fall to 3 is no reset here, as a reset would make the delta larger.
TEST(BoxTrack, RisesDeltasAndHealth) {
  BoxTrack t{{"10.0.0.1", "a"}};
  track_box_sample(t, sample_with(100, 5, 0, 0, 3.0), 0.0);
  EXPECT_EQ(summarize_box_track(t).http_rtt_ms.p99, 3.0);
  track_box_sample(t, sample_with(200, 3, 0, 30, 1.0), 1.0);
  track_box_sample(t, sample_with(300, 7, 0, 25, 2.0), 2.0);
  track_box_sample(t, sample_with(400, 7, 0, 0, 6.0), 3.0);
  const BoxSummary s = summarize_box_track(t);
  ASSERT_EQ(s.rises.size(), 1u);
  EXPECT_EQ(s.rises[0].field, "alsa_xruns");
  EXPECT_EQ(s.rises[0].delta, 4u);
  EXPECT_DOUBLE_EQ(s.rises[0].t_s, 2.0);
  EXPECT_EQ(s.delta[kAlsaXruns], 2u);
  EXPECT_EQ(s.delta[kPacketsSent], 300u);
  // The first and last samples have a rate of 0, which is left out; otherwise the minimum would be
  // 0.
  EXPECT_EQ(s.capture_fps_min, 25u);
  EXPECT_EQ(s.capture_fps_max, 30u);
  EXPECT_DOUBLE_EQ(s.http_rtt_ms.min, 1.0);
  EXPECT_DOUBLE_EQ(s.http_rtt_ms.max, 6.0);
  // (3 + 1 + 2 + 6) / 4 = 3.
  EXPECT_DOUBLE_EQ(s.http_rtt_ms.avg, 3.0);
  EXPECT_DOUBLE_EQ(s.http_rtt_ms.p99, 6.0);
}

TEST(BoxTrack, ResetSumsTheRunsAndCountsTheReset) {
  BoxTrack t{{"10.0.0.1", "a"}};
  track_box_sample(t, sample_with(1000, 2, 50), 0);
  track_box_sample(t, sample_with(1500, 4, 80), 1);  // run 1: xruns +2, received +30
  track_box_sample(t, sample_with(20, 1, 10), 2);    // reset: run 2 counts from zero
  track_box_sample(t, sample_with(500, 3, 40), 3);
  const BoxSummary s = summarize_box_track(t);
  EXPECT_TRUE(t.counters_reset);
  EXPECT_EQ(s.resets, 1);
  // Run 1 gives 4 - 2 = 2 and run 2, counted from zero, gives its last value 3. Last minus first
  // over the whole track would give only 1.
  EXPECT_EQ(s.delta[kAlsaXruns], 2u + 3u);
  EXPECT_EQ(s.delta[kPacketsReceived], 30u + 40u);
  EXPECT_EQ(s.delta[kPacketsSent], 500u + 500u);
  // The rises before and after the reset stay.
  ASSERT_EQ(s.rises.size(), 2u);
  // The rises are 2 to 4 at 1 s and 1 to 3 at 3 s; the first sample after the reset is not listed
  // as one.
  EXPECT_EQ(s.rises[1].t_s, 3);
}

// The xruns grow by one with each sample after the first, which makes 249 rises, of which 200 are
// kept.
TEST(BoxTrack, RiseListHoldsTwoHundred) {
  BoxTrack t{{"10.0.0.1", "a"}};
  for (int i = 0; i < 250; ++i) track_box_sample(t, sample_with(uint64_t(i), uint64_t(i)), i);
  EXPECT_EQ(t.rises.size(), 200u);
}

// The expected rank is 0.99 n rounded up: 1.98 gives 2, 99 stays 99 and 99.99 gives 100. The times
// are fed from largest to smallest, so a result that relied on the order of arrival would fail.
TEST(BoxTrack, P99Index) {
  for (const auto& [n, want] : std::vector<std::pair<int, double>>{{2, 2}, {100, 99}, {101, 100}}) {
    BoxTrack t{{"10.0.0.1", "a"}};
    for (int i = n; i >= 1; --i) track_box_sample(t, sample_with(0, 0, 0, 0, i), 0);
    EXPECT_DOUBLE_EQ(summarize_box_track(t).http_rtt_ms.p99, want) << n;
  }
}

// A summary with received packets as its only counter; tests set further deltas on the result.
BoxSummary summary(const char* ip, int32_t samples, int32_t failed, uint64_t received) {
  BoxSummary s;
  s.ref = {ip, "n"};
  s.samples = samples;
  s.failed = failed;
  s.delta[kPacketsReceived] = received;
  return s;
}

TEST(MeasurementVerdict, DecisionTable) {
  DriverLogWindow driver;
  driver.log_found = true;
  EXPECT_EQ(measurement_verdict({}, driver, 30, 0, 0, {}).code, "no_box");
  DriverLogWindow underruns = driver;
  underruns.input_underrun_events = 5;
  // With no answered sample the verdict is no_box whatever the driver logged: the 5 underruns are
  // neither counted nor listed.
  const MeasurementVerdict silent = measurement_verdict({summary("a", 0, 9, 0)}, underruns, 30, 0, 0, {});
  EXPECT_EQ(silent.code, "no_box");
  EXPECT_TRUE(silent.details.empty());
  EXPECT_EQ(silent.computer_gaps, 0u);

  // 49 received packets are too few to count as audio, and this outranks the driver's gaps, which
  // are still counted. The next case passes with 50 packets, and with one failed poll out of 11.
  const MeasurementVerdict no_audio = measurement_verdict({summary("a", 10, 0, 49)}, underruns, 30, 0, 0, {});
  EXPECT_EQ(no_audio.code, "no_audio");
  EXPECT_EQ(no_audio.computer_gaps, 5u);
  EXPECT_EQ(no_audio.details[0],
            "драйвер: input_underrun=5 (кадров 0), tx_slice_drops=0, coreaudio_skips=0, shortfalls=0, "
            "rx_pause_events=0, log_found=yes");

  const MeasurementVerdict clean = measurement_verdict({summary("a", 10, 1, 50)}, driver, 30, 0, 0, {});
  EXPECT_EQ(clean.code, "clean");
  EXPECT_EQ(clean.text, "Чисто: за 30 с пропусков звука не найдено.");

  // Box a missed 9 of 10 polls, which adds a single network gap, not nine. The five details are
  // that note, the driver line, one line for each box and the extra note "m".
  const MeasurementVerdict lossy =
      measurement_verdict({summary("a", 1, 9, 500), summary("b", 10, 0, 500)}, driver, 31, 0, 0, {"m"});
  EXPECT_EQ(lossy.code, "issues");
  EXPECT_EQ(lossy.text,
            "Были пропуски звука за 31 с: в сети — 1. Нажмите «Собрать отчёт» и пришлите архив — замер уже в нём.");
  ASSERT_EQ(lossy.details.size(), 5u);
  EXPECT_EQ(lossy.details[0], "коробка a: не ответила на 9 из 10 опросов");
  EXPECT_EQ(lossy.details[1].rfind("драйвер: ", 0), 0u);
  EXPECT_EQ(lossy.details[2],
            "коробка a: xruns=0, playback_xruns=0, drift_flushes=0, drift_skips=0, drift_inserts=0, concealed=0, "
            "read_errors=0, lost=0, rejected=0, reconnects=0, received=500, rtt_max_ms=0.0");
  EXPECT_EQ(lossy.details[4], "m");

  BoxSummary sides = summary("a", 10, 0, 500);
  sides.delta[kAlsaXruns] = 2;
  sides.delta[kDeviceReconnects] = 1;
  sides.delta[kPacketsLost] = 4;
  sides.delta[kLinkFlaps] = 9;  // reported only
  DriverLogWindow gaps = driver;
  gaps.input_underrun_events = 1;
  gaps.tx_slice_drops = 1;
  gaps.coreaudio_skips = 1;
  gaps.shortfalls = 7;  // reported only
  // Computer: 1 + 1 + 1 = 3, without the 7 shortfalls. Box: 2 + 1 = 3. Network: 4 lost, without
  // the 9 link flaps. Mixer: the arguments 2 + 3 = 5.
  const MeasurementVerdict all = measurement_verdict({sides}, gaps, 30, 2, 3, {});
  EXPECT_EQ(all.text,
            "Были пропуски звука за 30 с: у компьютера (драйвер или DAW) — 3, у коробки или звуковой карты — 3, "
            "в сети — 4, у микшера — 5. Нажмите «Собрать отчёт» и пришлите архив — замер уже в нём.");
}

TEST(MeasurementVerdict, ARestartedBoxIsNeverCleanOrSilent) {
  DriverLogWindow driver;
  // 10 received packets would be too few for audio, but the reset is a box gap of its own and
  // makes the verdict issues.
  BoxSummary restarted = summary("a", 10, 0, 10);
  restarted.resets = 1;
  const MeasurementVerdict v = measurement_verdict({restarted}, driver, 30, 0, 0, {});
  EXPECT_EQ(v.code, "issues");
  EXPECT_EQ(v.box_gaps, 1u);
  EXPECT_EQ(v.details.back(), "коробка a: счётчики обнулились 1 раз (перезапуск коробки)");
}

// A count of 0 adds neither text nor separator, so the comma stands only between two parts that
// are there.
TEST(GapList, PartsAndSeparators) {
  std::string list;
  append_gap_part(list, 0, "x");
  EXPECT_EQ(list, "");
  append_gap_part(list, 3, "у компьютера (драйвер или DAW)");
  append_gap_part(list, 1, "в сети");
  EXPECT_EQ(list, "у компьютера (драйвер или DAW) — 3, в сети — 1");
}

}  // namespace
