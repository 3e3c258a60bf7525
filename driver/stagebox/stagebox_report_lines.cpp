/*
 * Turns counters, rates and latency histograms into single text lines with snprintf, each prefixed
 * with the device index. The functions keep no state and allocate nothing themselves: values come
 * in as arguments, and short pieces are built in stack buffers before the final call joins them.
 * Nanoseconds become milliseconds and ppb become ppm on the way. Arguments must follow the format
 * string in order and type, which is why 64-bit counts go through ull to match %llu.
 */
#include "driver/stagebox/stagebox_report_lines.h"

#include <cstdio>

#include "common/audio/histogram_percentile.h"

namespace kel::driver {
namespace {

using ull = unsigned long long;

// Only the high byte selects the word: 0x0201 gives 2, the file; a high byte of 0 or above 2 falls
// to the default.
const char* latency_source_text(uint16_t code) {
  switch (code >> 8) {
    case 2:
      return "файл";
    case 1:
      return "метаданные";
    default:
      return "не назван";
  }
}

// Taking the array by reference keeps its real size for sizeof. Each value in one snprintf call
// needs its own buffer, because all arguments are evaluated before any text is copied.
const char* ms(uint64_t ns, char (&buffer)[16]) { return format_ms(ns, buffer, sizeof buffer); }

}  // namespace

// The float peak is widened to double for %f; five decimals show a peak below 0.000005 as zero.
void format_write_mix_line(char* out, size_t size, size_t index, uint64_t io_number, uint32_t frames,
                           uint32_t channels, float peak) {
  std::snprintf(out, size, "Stagebox#%zu IO[%llu] WriteMix: frames=%u out_ch=%u peak=%.5f", index, ull(io_number),
                frames, channels, double(peak));
}

void format_read_input_line(char* out, size_t size, size_t index, uint64_t io_number, uint32_t frames,
                            uint32_t channels, float peak) {
  std::snprintf(out, size, "Stagebox#%zu IO[%llu] ReadInput: frames=%u in_ch=%u peak=%.5f", index, ull(io_number),
                frames, channels, double(peak));
}

void format_latency_mode_line(char* out, size_t size, size_t index, uint16_t code) {
  char mode[64];
  // A low byte other than 1 reads as reserve, so 0x0101 gives low and 0x0100 reserve, both with
  // the metadata source.
  std::snprintf(mode, sizeof mode, "%s (%s)", (code & 0xFF) == 1 ? "low" : "reserve", latency_source_text(code));
  std::snprintf(out, size, "Stagebox#%zu режим задержки: %s", index, mode);
}

void format_clock_line(char* out, size_t size, size_t index, const ClockLineValues& v) {
  char held[32];
  // Without a usable domain rate a word replaces the number, so whatever domain_ppb holds is not
  // printed.
  if (v.domain_usable)
    std::snprintf(held, sizeof held, "%+.3f ppm", v.domain_ppb / 1000.0);
  else
    std::snprintf(held, sizeof held, "нет");
  // Dividing by 1000.0 turns ppb into ppm: -1250 prints as -1.250. The raw rate is printed even
  // when not usable; the word after it tells which case applies.
  std::snprintf(out, size,
                "Stagebox#%zu клок: темп MOTU %+.3f ppm (%s, точек %llu), кольцо %.1f/%u кадров, поправка %+.3f ppm, "
                "удержан %s",
                index, v.raw_ppb / 1000.0, v.raw_usable ? "годен" : "копит", ull(v.points), double(v.ring_level),
                v.setpoint, v.correction_ppb / 1000.0, held);
}

void format_playout_summary_line(char* out, size_t size, size_t index, const PlayoutStats& s, uint64_t underruns,
                                 uint64_t timeline_jumps) {
  // All these counters share one type, so the compiler cannot notice two swapped arguments;
  // underruns and timeline jumps come from the caller, not from PlayoutStats.
  std::snprintf(out, size,
                "Stagebox#%zu тримы %llu (кроссфейд %llu, сброс %llu), недоборы %llu (снято %llu, запас рос %llu), "
                "скачки шкалы %llu, срез старта %llu",
                index, ull(s.trims), ull(s.crossfades), ull(s.flushes), ull(underruns), ull(s.underrun_rebases),
                ull(s.margin_growths), ull(timeline_jumps), ull(s.start_alignments));
}

void format_pause_line(char* out, size_t size, size_t index, const PauseLineValues& v) {
  // Two decimals of a millisecond: 2,500,000 ns prints as 2.50, and a few microseconds as 0.00.
  std::snprintf(out, size,
                "Stagebox#%zu паузы мс: приём %.2f, отправка %.2f (вызов %.2f), цикл %.2f; пропуски CoreAudio %llu "
                "(кадров %llu, выброшено %llu)",
                index, double(v.rx_gap_ns) / 1e6, double(v.tx_interval_ns) / 1e6, double(v.tx_call_ns) / 1e6,
                double(v.cycle_gap_ns) / 1e6, ull(v.host_skips), ull(v.host_skipped_frames),
                ull(v.playout_skipped_frames));
}

void format_rx_gap_distribution_line(char* out, size_t size, size_t index, const LatencyHistogram& h) {
  char a[16], b[16], c[16], m[16];
  // The maximum is the histogram's own max_ns field rather than a percentile lookup.
  std::snprintf(out, size, "Stagebox#%zu паузы приёма, распределение мс: p99 %s, p99,9 %s, p99,99 %s, макс %s, пакетов %llu",
                index, ms(histogram_percentile(h, 0.99), a), ms(histogram_percentile(h, 0.999), b),
                ms(histogram_percentile(h, 0.9999), c), ms(h.max_ns, m), ull(h.count));
}

void format_io_time_distribution_line(char* out, size_t size, size_t index, const LatencyHistogram& r,
                                      const LatencyHistogram& w, uint64_t report_max_ns) {
  // Seven buffers for the seven times that one call prints.
  char r99[16], r999[16], rmax[16], w99[16], w999[16], wmax[16], pmax[16];
  std::snprintf(out, size,
                "Stagebox#%zu время драйвера в вызове IO мс: ReadInput p99 %s, p99,9 %s, макс %s (%llu), WriteMix p99 "
                "%s, p99,9 %s, макс %s (%llu); печать лога макс %s",
                index, ms(histogram_percentile(r, 0.99), r99), ms(histogram_percentile(r, 0.999), r999),
                ms(r.max_ns, rmax), ull(r.count), ms(histogram_percentile(w, 0.99), w99),
                ms(histogram_percentile(w, 0.999), w999), ms(w.max_ns, wmax), ull(w.count), ms(report_max_ns, pmax));
}

void format_tx_packet_distribution_line(char* out, size_t size, size_t index, const LatencyHistogram& h,
                                        uint64_t rx_batches, uint64_t rx_datagrams) {
  // Datagrams per wake-up in tenths, rounded to nearest by adding half the divisor: 3 wake-ups and
  // 20 datagrams give (1 + 200) / 3 = 67, printed as 6,7 through d / 10 and d % 10. No wake-ups
  // give 0,0 instead of a division by zero.
  const uint64_t d = rx_batches == 0 ? 0 : (rx_batches / 2 + 10 * rx_datagrams) / rx_batches;
  char a[16], b[16], m[16];
  std::snprintf(out, size,
                "Stagebox#%zu вызов отправки мс: p99 %s, p99,9 %s, макс %s (%llu); приём: пробуждений %llu, датаграмм "
                "%llu (%llu,%llu на пробуждение)",
                index, ms(histogram_percentile(h, 0.99), a), ms(histogram_percentile(h, 0.999), b), ms(h.max_ns, m),
                ull(h.count), ull(rx_batches), ull(rx_datagrams), ull(d / 10), ull(d % 10));
}

void format_tx_send_distribution_line(char* out, size_t size, size_t index, const LatencyHistogram& h,
                                      uint64_t failed_sends) {
  char a[16], b[16], c[16], m[16];
  // The median stands beside the tail percentiles here, so a usual send can be told from rare slow
  // ones.
  std::snprintf(out, size, "Stagebox#%zu sendto за вызов мс: p50 %s, p99 %s, p99,9 %s, макс %s (%llu); повторов %llu",
                index, ms(histogram_percentile(h, 0.5), a), ms(histogram_percentile(h, 0.99), b),
                ms(histogram_percentile(h, 0.999), c), ms(h.max_ns, m), ull(h.count), ull(failed_sends));
}

}  // namespace kel::driver
