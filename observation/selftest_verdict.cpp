#include "observation/selftest_verdict.h"

#include <cstdio>
#include <cstdlib>

#include "observation/selftest_report.h"

namespace kel::driver::selftest {
namespace {

constexpr const char* kCodeNames[10] = {
    "aborted_audio_active", "prbs_bit_error", "offline_stagebox_boot_report", "stagebox_kernel_irq_or_rt_pinning",
    "mixer_fault",          "network_burst_loss_or_jitter", "host_callback_stall", "version_mismatch",
    "stagebox_unreachable", "unreadable_archive"};
constexpr const char* kSuspects[10] = {"active_audio_guard", "signal_integrity", "stagebox", "stagebox", "mixer",
                                       "network", "host", "version", "network_or_power", "archive"};

uint64_t magnitude(int64_t v) { return v < 0 ? 0 - static_cast<uint64_t>(v) : static_cast<uint64_t>(v); }

}  // namespace

SelfTestVerdict set_selftest_verdict(SelfTestVerdict& verdict, uint8_t code, std::string text) {
  verdict.code = code;
  const bool listed = code >= 1 && code <= 10;
  verdict.code_name = listed ? kCodeNames[code - 1] : "clean";
  verdict.suspect = listed ? kSuspects[code - 1] : "none";
  verdict.text = std::move(text);
  return verdict;
}

std::string format_fixed(double value, int decimals) {
  char buffer[48];
  std::snprintf(buffer, sizeof buffer, "%.*f", decimals, value);
  return buffer;
}

SelfTestVerdict classify_selftest(const SelfTestReport& report, const HostAudioProbeReport& host,
                                  const NetworkBurstReport& burst, const PrbsBitExactReport& prbs) {
  SelfTestVerdict v;
  const SelfTestPreflight& pre = report.preflight;

  for (const NetworkBurstResult& b : burst.boxes)
    if (b.skipped == "audio_active") v.findings.push_back("audio_active_abort:network_burst:" + b.ip);
  for (const PrbsLoopbackResult& p : prbs.boxes)
    if (p.skipped == "audio_active") v.findings.push_back("audio_active_abort:prbs_loopback:" + p.ip);
  if (pre.aborted_audio_active) v.findings.push_back("audio_active_abort:driver_shm_io_active");
  if (!v.findings.empty()) {
    return set_selftest_verdict(v, 1,
                                "Самопроверка остановлена: идёт активная передача звука в DAW. Остановите "
                                "воспроизведение или запись и запустите самопроверку повторно.");
  }

  bool build_mismatch = false, kernel_fault = false, mixer_fault = false, any_online = false, any_no_local = false;
  for (const PreflightBoxResult& box : pre.boxes) {
    if (box.online && !box.build_match) {
      v.findings.push_back("build_mismatch:" + box.ip);
      build_mismatch = true;
    }
    for (const std::string& s : box.diag_anomalies) v.findings.push_back("stagebox_diag:" + box.ip + ":" + s);
    if (!box.diag_anomalies.empty()) kernel_fault = true;
    if (box.alsa_xruns != 0 || box.playback_xruns != 0) {
      v.findings.push_back("stagebox_xruns:" + box.ip + ":alsa=" + std::to_string(box.alsa_xruns) +
                           ",pb=" + std::to_string(box.playback_xruns));
      kernel_fault = true;
    }
    for (const std::string& s : box.mixer_anomalies) v.findings.push_back("stagebox_mixer:" + box.ip + ":" + s);
    if (!box.mixer_anomalies.empty()) mixer_fault = true;
    any_online = any_online || box.online;
    any_no_local = any_no_local || box.no_local_address;
  }

  if (pre.mixer_server_reachable) {
    if (!pre.mixer_server_reasons.empty()) {
      for (const std::string& r : pre.mixer_server_reasons) v.findings.push_back("mixer_server:" + r);
      mixer_fault = true;
    } else if (pre.mixer_server_xruns != 0) {
      v.findings.push_back("mixer_server_xruns:" + std::to_string(pre.mixer_server_xruns));
      mixer_fault = true;
    }
  }

  uint64_t errors = prbs.local_errors;
  uint64_t slip = magnitude(prbs.local_slip);
  for (const PrbsLoopbackResult& p : prbs.boxes) {
    errors += p.errors;
    slip += magnitude(p.box_slip) + magnitude(p.host_rx_slip);
  }
  if (!prbs.ok)
    v.findings.push_back("prbs_bit_error:errors=" + std::to_string(errors) +
                         ",slip=" + std::to_string(static_cast<int64_t>(slip)));

  if (!burst.ok) {
    for (const NetworkBurstResult& b : burst.boxes) {
      if (b.ok) continue;
      v.findings.push_back("network_burst:" + b.ip + ":lost=" + std::to_string(b.lost) +
                           ",ooo=" + std::to_string(b.out_of_order) + ",gap_max_us=" + format_fixed(b.gap_max_us, 0));
    }
  }
  if (!host.ok)
    v.findings.push_back("host_wakeup_stall:stalls=" + std::to_string(host.stalls_over_budget) +
                         ",max_us=" + format_fixed(host.jitter_max_us, 0));

  if (!prbs.ok) {
    return set_selftest_verdict(v, 2,
                                "Нарушена побитовая целостность сигнала (PRBS): обнаружена порча семплов, фазовый "
                                "сдвиг или подмена каналов без роста счётчиков XRUN.");
  }
  if (pre.boxes.empty() || any_online) {
    if (kernel_fault)
      return set_selftest_verdict(v, 4,
                                  "Обнаружена проблема на стороне стейджбокса (привязка RT-потоков/IRQ, ошибки "
                                  "USB/ALSA или буферов ядра).");
    if (mixer_fault)
      return set_selftest_verdict(v, 5,
                                  "Обнаружена проблема микшера (потеря связи OSC с консолью, расхождение частоты "
                                  "дискретизации или срывы движка).");
    if (!burst.ok)
      return set_selftest_verdict(
          v, 6, "Сетевой тест выявил потери пакетов, перестановку или пачечный джиттер на линии до стейджбокса.");
    if (!host.ok)
      return set_selftest_verdict(v, 7,
                                  "Планировщик ОС компьютера задерживает аудиоцикл сверх бюджета (" +
                                      format_fixed(host.jitter_max_us / 1000, 2) +
                                      " мс). Причина щелчков — на стороне хоста.");
    if (build_mismatch)
      return set_selftest_verdict(
          v, 8, "Сборка стейджбокса отличается от сборки драйвера. Обновите флешку коробки или драйвер.");
    // A listed box that did not answer keeps the run from passing.
    bool all_online = true;
    for (const PreflightBoxResult& box : pre.boxes) all_online = all_online && box.online;
    if (!all_online)
      return set_selftest_verdict(v, 9,
                                  "Коробка не ответила на диагностический запрос по HTTP 5106. Проверьте кабель и "
                                  "питание.");
    if (any_online)
      return set_selftest_verdict(
          v, 0, "Самопроверка пройдена: хост, сеть, стейджбокс, микшер и побитовая точность PRBS в норме.");
    return set_selftest_verdict(
        v, 0, "Самопроверка компьютера и побитового тракта PRBS пройдена (стейджбокс не подключён).");
  }
  if (any_no_local)
    return set_selftest_verdict(v, 6, "Коробка видна по маячку, но у сетевого порта компьютера нет адреса в её подсети.");
  return set_selftest_verdict(v, 9,
                              "Коробка не ответила на диагностический запрос по HTTP 5106. Проверьте кабель и питание.");
}

}  // namespace kel::driver::selftest
