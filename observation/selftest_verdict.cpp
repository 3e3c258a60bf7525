/*
 * Turns the measurements of one self-test run into a single verdict and a list of text findings.
 * Classification first collects findings from every section, raising flags as it goes, then picks
 * one code by a fixed order of precedence, so the findings can name more problems than the verdict
 * does. Codes are resolved through the kVerdictCodes table, which supplies the name and suspect,
 * and no state is kept between calls.
 */
#include "observation/selftest_verdict.h"

#include <cstdio>
#include <cstdlib>

#include "observation/selftest_report.h"

namespace kel::driver::selftest {
namespace {

SelfTestVerdict settle(SelfTestVerdict& verdict, VerdictCode code, std::string text) {
  return set_selftest_verdict(verdict, static_cast<uint8_t>(code), std::move(text));
}

// Negating in unsigned arithmetic keeps the smallest int64_t well defined, where -v would
// overflow; -3 gives 3.
uint64_t magnitude(int64_t v) { return v < 0 ? 0 - static_cast<uint64_t>(v) : static_cast<uint64_t>(v); }

}  // namespace

const VerdictCodeRow& verdict_code_row(uint8_t code) {
  for (const VerdictCodeRow& row : kVerdictCodes) {
    if (static_cast<uint8_t>(row.code) == code) return row;
  }
  return kVerdictCodes[0];
}

std::optional<VerdictCode> verdict_code_named(std::string_view name) {
  // Rows without an alias hold an empty one, so an empty name would otherwise match the first row
  // and be read as clean.
  if (name.empty()) return std::nullopt;
  for (const VerdictCodeRow& row : kVerdictCodes) {
    if (row.name == name || row.alias == name) return row.code;
  }
  return std::nullopt;
}

SelfTestVerdict set_selftest_verdict(SelfTestVerdict& verdict, uint8_t code, std::string text) {
  const VerdictCodeRow& row = verdict_code_row(code);
  // The raw code is kept even when no row has it: 200 is stored as 200 beside the name "clean".
  // The findings stay as they were.
  verdict.code = code;
  verdict.code_name = std::string(row.name);
  verdict.suspect = std::string(row.suspect);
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

  // Abort findings are gathered before anything else, so an aborted run returns with these entries
  // alone and none of its measurements is judged.
  for (const NetworkBurstResult& b : burst.boxes)
    if (b.skipped == "audio_active") v.findings.push_back("audio_active_abort:network_burst:" + b.ip);
  for (const PrbsLoopbackResult& p : prbs.boxes)
    if (p.skipped == "audio_active") v.findings.push_back("audio_active_abort:prbs_loopback:" + p.ip);
  if (pre.aborted_audio_active) v.findings.push_back("audio_active_abort:driver_shm_io_active");
  if (!v.findings.empty()) {
    return settle(v, VerdictCode::kAbortedAudioActive,
                  "Самопроверка остановлена: идёт активная передача звука в DAW. Остановите "
                  "воспроизведение или запись и запустите самопроверку повторно.");
  }

  bool build_mismatch = false, kernel_fault = false, mixer_fault = false, any_online = false, any_no_local = false;
  for (const PreflightBoxResult& box : pre.boxes) {
    // Only a box marked online is held to the build match, so an offline one cannot raise a
    // version mismatch.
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
    // The server's own reasons come first; its xrun count becomes a finding only when it gave
    // none. An unreachable server adds neither a finding nor a fault.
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
    // Slips are added as magnitudes so that opposite signs do not cancel: +5 and -5 count as 10.
    // The totals only fill the finding's text, while prbs.ok decides the verdict.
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

  // A failed bit test outranks everything except the audio abort, and is reported even when no box
  // is online.
  if (!prbs.ok) {
    return settle(v, VerdictCode::kPrbsBitError,
                  "Нарушена побитовая целостность сигнала (PRBS): обнаружена порча семплов, фазовый "
                  "сдвиг или подмена каналов без роста счётчиков XRUN.");
  }
  // An empty list is a run without a box and is judged like one with a box online. When boxes are
  // listed but none is online, faults found above stay in the findings without choosing the code.
  if (pre.boxes.empty() || any_online) {
    // The first fault in this order wins: box, mixer, network, host, version. A run with box xruns
    // and a failed burst gets the stagebox code, with the failed burst boxes still listed in the
    // findings.
    if (kernel_fault)
      return settle(v, VerdictCode::kStageboxKernelIrqOrRtPinning,
                    "Обнаружена проблема на стороне стейджбокса (привязка RT-потоков/IRQ, ошибки "
                    "USB/ALSA или буферов ядра).");
    if (mixer_fault)
      return settle(v, VerdictCode::kMixerFault,
                    "Обнаружена проблема микшера (потеря связи OSC с консолью, расхождение частоты "
                    "дискретизации или срывы движка).");
    if (!burst.ok)
      return settle(v, VerdictCode::kNetworkBurstLossOrJitter,
                    "Сетевой тест выявил потери пакетов, перестановку или пачечный джиттер на линии до стейджбокса.");
    // The jitter is held in microseconds and shown in milliseconds: 2500 is printed as "2.50".
    if (!host.ok)
      return settle(v, VerdictCode::kHostCallbackStall,
                    "Планировщик ОС компьютера задерживает аудиоцикл сверх бюджета (" +
                        format_fixed(host.jitter_max_us / 1000, 2) + " мс). Причина щелчков — на стороне хоста.");
    if (build_mismatch)
      return settle(v, VerdictCode::kVersionMismatch,
                    "Сборка стейджбокса отличается от сборки драйвера. Обновите флешку коробки или драйвер.");
    // A listed box that did not answer keeps the run from passing.
    bool all_online = true;
    for (const PreflightBoxResult& box : pre.boxes) all_online = all_online && box.online;
    if (!all_online)
      return settle(v, VerdictCode::kStageboxUnreachable,
                    "Коробка не ответила на диагностический запрос по HTTP 5106. Проверьте кабель и "
                    "питание.");
    // Here any_online is false only for an empty list, which gets the wording for a run without a
    // box.
    if (any_online)
      return settle(v, VerdictCode::kClean,
                    "Самопроверка пройдена: хост, сеть, стейджбокс, микшер и побитовая точность PRBS в норме.");
    return settle(v, VerdictCode::kClean,
                  "Самопроверка компьютера и побитового тракта PRBS пройдена (стейджбокс не подключён).");
  }
  // One listed box without a local address is enough to settle on the network code instead of the
  // unreachable one.
  if (any_no_local)
    return settle(v, VerdictCode::kNetworkBurstLossOrJitter,
                  "Коробка видна по маячку, но у сетевого порта компьютера нет адреса в её подсети.");
  return settle(v, VerdictCode::kStageboxUnreachable,
                "Коробка не ответила на диагностический запрос по HTTP 5106. Проверьте кабель и питание.");
}

}  // namespace kel::driver::selftest
