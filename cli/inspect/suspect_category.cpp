#include "cli/inspect/suspect_category.h"

namespace kel::cli {
namespace {

using S = SuspectCategory;
using Signals = VerdictSignals;
using Record = BundleInspection;

constexpr std::string_view kOfflineBootReport = "offline_stagebox_boot_report";

constexpr SuspectCategoryRow kCategories[] = {
    {.code = S::kPrbsBitError,
     .name = "prbs_bit_error",
     .sentence = "Нарушена побитовая целостность сигнала (PRBS BerMonitor): порча семплов или перестановка каналов.",
     .suspect = [](const Signals& s, const Record&) { return s.prbs_bit_errors; }},
    {.code = S::kOfflineStageboxBootReport,
     .name = kOfflineBootReport,
     .sentence = "На флешке STAGEBOX нарушена целостность файлов релиза (ошибка проверки SHA-256).",
     .suspect = [](const Signals& s, const Record&) { return s.offline_card_mismatch; }},
    {.code = S::kOfflineStageboxBootReport,
     .name = kOfflineBootReport,
     .sentence = "Стейджбокс недоступен по сети; с флешки STAGEBOX собран офлайн-отчёт загрузки (boot-*.txt).",
     .suspect = [](const Signals& s,
                   const Record&) { return s.offline_boot_report && (!s.box_data_seen || s.box_unreachable); }},
    {.code = S::kStageboxKernelIrqOrRtPinning,
     .name = "stagebox_kernel_irq_or_rt_pinning",
     .sentence = "Первопричина на стороне стейджбокса: нарушение привязки RT-потоков/IRQ, ALSA XRUN или ошибки шины "
                 "карты.",
     .suspect = [](const Signals& s, const Record&) { return s.box_side_fault; },
     .alias = "box_kernel_or_alsa"},
    {.code = S::kMixerFault,
     .name = "mixer_fault",
     .sentence = "Первопричина на стороне микшера: потеря связи/таймауты OSC с консолью, расхождение частоты или XRUN "
                 "движка.",
     .suspect = [](const Signals& s, const Record&) { return s.mixer_side_fault; }},
    {.code = S::kNetworkBurstLossOrJitter,
     .name = "network_burst_loss_or_jitter",
     .sentence = "Первопричина в сетевом тракте: потери пакетов, пачечный джиттер, ошибки CRC или отсутствие "
                 "локального адреса подсети.",
     .suspect = [](const Signals& s, const Record&) { return s.network_fault; },
     .alias = "network_loss"},
    {.code = S::kHostCallbackStall,
     .name = "host_callback_stall",
     .sentence = "Первопричина на компьютере (хост): задержка аудиоцикла планировщиком ОС или сброс буферов отправки "
                 "при чистой сети и коробке.",
     .suspect = [](const Signals& s, const Record&) { return s.host_fault; },
     .alias = "host_stall"},
    {.code = S::kStageboxUnreachable,
     .name = "stagebox_unreachable",
     .sentence = "Стейджбокс не ответил по HTTP 5106; подключите флешку STAGEBOX к компьютеру и соберите отчёт "
                 "повторно для офлайн-диагностики.",
     .suspect = [](const Signals& s, const Record&) { return s.box_unreachable && !s.box_data_seen; },
     .alias = "no_box"},
    {.code = S::kVersionMismatch,
     .name = "version_mismatch",
     .sentence = "Несовпадение сборок драйвера и стейджбокса.",
     .suspect = [](const Signals&, const Record& r) { return r.build_mismatch; }},
    {.code = S::kAbortedAudioActive,
     .name = "aborted_audio_active",
     .sentence = "Самопроверка была прервана из-за активного аудиопотока DAW; остановите воспроизведение перед "
                 "повторным запуском.",
     .suspect = [](const Signals& s, const Record&) { return s.selftest_aborted; }},
    {.code = S::kUnreadableArchive, .name = "unreadable_archive", .sentence = "Не удалось открыть ZIP-архив: "},
    {.code = S::kClean,
     .name = "clean",
     .sentence = "Аномалий звукового тракта в архиве не обнаружено.",
     .suspect = [](const Signals&, const Record&) { return true; }},
};

}  // namespace

std::span<const SuspectCategoryRow> suspect_category_rows() { return kCategories; }

std::optional<SuspectCategory> suspect_category(std::string_view code) {
  if (code.empty()) return std::nullopt;
  for (const SuspectCategoryRow& row : kCategories) {
    if (row.name == code || row.alias == code) return row.code;
  }
  return std::nullopt;
}

}  // namespace kel::cli
