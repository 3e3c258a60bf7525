/*
 * Reduces the counters of one measurement to a verdict code, a Russian text for the user and a
 * list of detail lines. Box deltas, driver log counts and mixer counts are summed into four gap
 * totals, which pick the code together with the number of received packets. The order of the tests
 * matters: no answering box ends the work at once, silence is tested before gaps, and what remains
 * is clean. Nothing is kept between calls.
 */
#include "observation/measurement_verdict.h"

#include <cstdio>

namespace kel::driver::measure {
namespace {

// Saturating sum: an unsigned sum smaller than a has wrapped, so UINT64_MAX is returned instead.
// Without this, large counters could wrap to a small total and pass for few or no gaps.
uint64_t add(uint64_t a, uint64_t b) { return a + b < a ? UINT64_MAX : a + b; }

std::string u(uint64_t v) { return std::to_string(v); }

}  // namespace

void append_gap_part(std::string& list, uint64_t count, const char* label) {
  if (count == 0) return;
  if (!list.empty()) list += ", ";
  list += label;
  list += " — ";
  list += std::to_string(count);
}

MeasurementVerdict measurement_verdict(const std::vector<BoxSummary>& boxes, const DriverLogWindow& driver,
                                       int32_t duration_s, uint64_t mixer_server_gaps, uint64_t box_mixer_gaps,
                                       const std::vector<std::string>& mixer_lines) {
  MeasurementVerdict v;
  bool any_answered = false;
  for (const BoxSummary& b : boxes) any_answered = any_answered || b.samples > 0;
  // One successful poll of one box is enough to go on. Without it the gap totals stay 0 and the
  // details stay empty, mixer_lines included.
  if (!any_answered) {
    v.code = "no_box";
    v.text = "Нет связи с коробкой: за время замера она не ответила ни разу. Проверьте кабель и порт в панели.";
    return v;
  }

  uint64_t received = 0;
  bool any_reset = false;
  for (const BoxSummary& b : boxes) {
    const BoxCounters& d = b.delta;
    received = add(received, d[kPacketsReceived]);
    for (const BoxCounter c : {kAlsaXruns, kReadErrors, kPlaybackXruns, kPlaybackDriftFlushes, kPlaybackDriftSkips,
                               kPlaybackDriftInserts, kPlaybackConcealed, kDeviceReconnects})
      v.box_gaps = add(v.box_gaps, d[c]);
    // A box that restarted its counters lost its audio for a while.
    v.box_gaps = add(v.box_gaps, static_cast<uint64_t>(b.resets > 0 ? b.resets : 0));
    any_reset = any_reset || b.resets > 0;
    v.network_gaps = add(v.network_gaps, add(d[kPacketsLost], d[kRejectedReturnDatagrams]));
    const int64_t polls = int64_t{b.samples} + b.failed;
    // More than a tenth of the polls must fail, and they then count as one gap however many
    // failed. With 90 samples and 10 failures 100 > 100 is false; with 89 and 11, 110 > 100 adds
    // the gap. The 64-bit arithmetic keeps the product from overflowing.
    if (polls > 0 && 10 * int64_t{b.failed} > polls) {
      v.network_gaps = add(v.network_gaps, 1);
      v.details.push_back("коробка " + b.ref.ip + ": не ответила на " + std::to_string(b.failed) + " из " +
                          std::to_string(polls) + " опросов");
    }
  }
  v.mixer_gaps = add(mixer_server_gaps, box_mixer_gaps);
  // shortfalls and rx_pause_events appear in the details below but do not count as gaps.
  v.computer_gaps = add(add(driver.input_underrun_events, driver.tx_slice_drops), driver.coreaudio_skips);

  v.details.push_back("драйвер: input_underrun=" + u(driver.input_underrun_events) + " (кадров " +
                      u(driver.input_underrun_frames) + "), tx_slice_drops=" + u(driver.tx_slice_drops) +
                      ", coreaudio_skips=" + u(driver.coreaudio_skips) + ", shortfalls=" + u(driver.shortfalls) +
                      ", rx_pause_events=" + u(driver.rx_pause_events) +
                      ", log_found=" + (driver.log_found ? "yes" : "no"));
  for (const BoxSummary& b : boxes) {
    const BoxCounters& d = b.delta;
    char rtt[64];
    std::snprintf(rtt, sizeof rtt, "%.*f", 1, b.http_rtt_ms.max);
    v.details.push_back("коробка " + b.ref.ip + ": xruns=" + u(d[kAlsaXruns]) + ", playback_xruns=" +
                        u(d[kPlaybackXruns]) + ", drift_flushes=" + u(d[kPlaybackDriftFlushes]) +
                        ", drift_skips=" + u(d[kPlaybackDriftSkips]) + ", drift_inserts=" +
                        u(d[kPlaybackDriftInserts]) + ", concealed=" + u(d[kPlaybackConcealed]) +
                        ", read_errors=" + u(d[kReadErrors]) + ", lost=" + u(d[kPacketsLost]) +
                        ", rejected=" + u(d[kRejectedReturnDatagrams]) + ", reconnects=" + u(d[kDeviceReconnects]) +
                        ", received=" + u(d[kPacketsReceived]) + ", rtt_max_ms=" + rtt);
    if (b.resets > 0)
      v.details.push_back("коробка " + b.ref.ip + ": счётчики обнулились " + std::to_string(b.resets) +
                          " раз (перезапуск коробки)");
  }
  v.details.insert(v.details.end(), mixer_lines.begin(), mixer_lines.end());

  const std::string duration = std::to_string(duration_s);
  // Comes before the gap test, so computer, box or network gaps alone do not turn a silent
  // measurement into "issues". Mixer gaps, a counter reset or a nonzero start_io rule silence out.
  if (received < 50 && driver.start_io == 0 && v.mixer_gaps == 0 && !any_reset) {
    v.code = "no_audio";
    v.text =
        "За время замера звук не шёл. Запустите воспроизведение или запись в DAW с устройством «Kelvane Audio "
        "Stagebox» и повторите замер.";
  } else if (add(add(v.computer_gaps, v.box_gaps), add(v.network_gaps, v.mixer_gaps)) > 0) {
    // Zero totals leave no trace in the list: computer_gaps 2 and network_gaps 1 give two parts
    // joined by one comma.
    std::string list;
    append_gap_part(list, v.computer_gaps, "у компьютера (драйвер или DAW)");
    append_gap_part(list, v.box_gaps, "у коробки или звуковой карты");
    append_gap_part(list, v.network_gaps, "в сети");
    append_gap_part(list, v.mixer_gaps, "у микшера");
    v.code = "issues";
    v.text = "Были пропуски звука за " + duration + " с: " + list +
             ". Нажмите «Собрать отчёт» и пришлите архив — замер уже в нём.";
  } else {
    v.code = "clean";
    v.text = "Чисто: за " + duration + " с пропусков звука не найдено.";
  }
  return v;
}

}  // namespace kel::driver::measure
