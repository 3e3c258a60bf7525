#include "cli/inspect/root_cause_verdict.h"

namespace kel::cli {
namespace {

constexpr std::string_view kCategoryNames[] = {
    "aborted_audio_active",
    "prbs_bit_error",
    "offline_stagebox_boot_report",
    "stagebox_kernel_irq_or_rt_pinning",
    "mixer_fault",
    "network_burst_loss_or_jitter",
    "host_callback_stall",
    "version_mismatch",
    "stagebox_unreachable",
    "unreadable_archive",
};

// Indexed by category minus 1; category 3 with a failed card check and 10 have their own texts.
constexpr std::string_view kVerdictSentences[] = {
    "Самопроверка была прервана из-за активного аудиопотока DAW; остановите воспроизведение перед повторным запуском.",
    "Нарушена побитовая целостность сигнала (PRBS BerMonitor): порча семплов или перестановка каналов.",
    "Стейджбокс недоступен по сети; с флешки STAGEBOX собран офлайн-отчёт загрузки (boot-*.txt).",
    "Первопричина на стороне стейджбокса: нарушение привязки RT-потоков/IRQ, ALSA XRUN или ошибки шины карты.",
    "Первопричина на стороне микшера: потеря связи/таймауты OSC с консолью, расхождение частоты или XRUN движка.",
    "Первопричина в сетевом тракте: потери пакетов, пачечный джиттер, ошибки CRC или отсутствие локального адреса "
    "подсети.",
    "Первопричина на компьютере (хост): задержка аудиоцикла планировщиком ОС или сброс буферов отправки при чистой "
    "сети и коробке.",
    "Несовпадение сборок драйвера и стейджбокса.",
    "Стейджбокс не ответил по HTTP 5106; подключите флешку STAGEBOX к компьютеру и соберите отчёт повторно для "
    "офлайн-диагностики.",
    "Не удалось открыть ZIP-архив: ",
};
constexpr std::string_view kCleanSentence = "Аномалий звукового тракта в архиве не обнаружено.";
constexpr std::string_view kCardCheckSentence =
    "На флешке STAGEBOX нарушена целостность файлов релиза (ошибка проверки SHA-256).";

}  // namespace

void set_unreadable_archive_verdict(BundleInspection& record) {
  record.category = SuspectCategory::kUnreadableArchive;
  record.primary_suspect = std::string(suspect_category_name(record.category));
  record.verdict_summary = std::string(kVerdictSentences[9]) + record.zip_path;
}

std::string_view suspect_category_name(SuspectCategory category) {
  const unsigned value = static_cast<unsigned>(category);
  return value >= 1 && value <= 10 ? kCategoryNames[value - 1] : "clean";
}

void decide_verdict(const VerdictSignals& s, BundleInspection& record) {
  SuspectCategory category = SuspectCategory::kClean;
  bool card_check = false;
  if (s.prbs_bit_errors) {
    category = SuspectCategory::kPrbsBitError;
  } else if (s.offline_card_mismatch) {
    category = SuspectCategory::kOfflineStageboxBootReport;
    card_check = true;
  } else if (s.offline_boot_report && (!s.box_data_seen || s.box_unreachable)) {
    category = SuspectCategory::kOfflineStageboxBootReport;
  } else if (s.box_side_fault) {
    category = SuspectCategory::kStageboxKernelIrqOrRtPinning;
  } else if (s.mixer_side_fault) {
    category = SuspectCategory::kMixerFault;
  } else if (s.network_fault) {
    category = SuspectCategory::kNetworkBurstLossOrJitter;
  } else if (s.host_fault) {
    category = SuspectCategory::kHostCallbackStall;
  } else if (s.box_unreachable && !s.box_data_seen) {
    category = SuspectCategory::kStageboxUnreachable;
  } else if (record.build_mismatch) {
    category = SuspectCategory::kVersionMismatch;
  } else if (s.selftest_aborted) {
    category = SuspectCategory::kAbortedAudioActive;
  }
  record.category = category;
  const unsigned value = static_cast<unsigned>(category);
  if (card_check) {
    record.verdict_summary = std::string(kCardCheckSentence);
  } else if (value >= 1 && value <= 10) {
    record.verdict_summary = std::string(kVerdictSentences[value - 1]);
  } else {
    record.verdict_summary = std::string(kCleanSentence);
  }
  record.primary_suspect = std::string(suspect_category_name(category));
}

}  // namespace kel::cli
