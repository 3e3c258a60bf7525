/*
 * Holds the ranking of root causes as data: each row pairs a category and its sentence with a
 * captureless rule over the signals and the record. The verdict code walks the rows and stops at
 * the first rule that holds, so changing a row's position changes verdicts. Translating a code
 * text into a category is left to the driver's self-test code table.
 */
#include "cli/inspect/suspect_category.h"

namespace kel::cli {
namespace {

using S = SuspectCategory;
using Signals = VerdictSignals;
using Record = BundleInspection;

// Order is priority, and the unconditional kClean row must stay last because no row after it could
// be reached. The boot-report category has two rows: a checksum mismatch comes first, then a
// collected boot report, which counts only if no box data was seen or the box was unreachable.
// With a boot report, no box data and an unreachable box, that second row wins over
// kStageboxUnreachable further down. With box data seen and the box reachable it fails, and later
// rows decide. kUnreadableArchive has no rule and its sentence ends in ": " for the path.
constexpr SuspectCategoryRow kCategories[] = {
    {.code = S::kPrbsBitError,
     .sentence = "Нарушена побитовая целостность сигнала (PRBS BerMonitor): порча семплов или перестановка каналов.",
     .suspect = [](const Signals& s, const Record&) { return s.prbs_bit_errors; }},
    {.code = S::kOfflineStageboxBootReport,
     .sentence = "На флешке STAGEBOX нарушена целостность файлов релиза (ошибка проверки SHA-256).",
     .suspect = [](const Signals& s, const Record&) { return s.offline_card_mismatch; }},
    {.code = S::kOfflineStageboxBootReport,
     .sentence = "Стейджбокс недоступен по сети; с флешки STAGEBOX собран офлайн-отчёт загрузки (boot-*.txt).",
     .suspect = [](const Signals& s,
                   const Record&) { return s.offline_boot_report && (!s.box_data_seen || s.box_unreachable); }},
    {.code = S::kStageboxKernelIrqOrRtPinning,
     .sentence = "Первопричина на стороне стейджбокса: нарушение привязки RT-потоков/IRQ, ALSA XRUN или ошибки шины "
                 "карты.",
     .suspect = [](const Signals& s, const Record&) { return s.box_side_fault; }},
    {.code = S::kMixerFault,
     .sentence = "Первопричина на стороне микшера: потеря связи/таймауты OSC с консолью, расхождение частоты или XRUN "
                 "движка.",
     .suspect = [](const Signals& s, const Record&) { return s.mixer_side_fault; }},
    {.code = S::kNetworkBurstLossOrJitter,
     .sentence = "Первопричина в сетевом тракте: потери пакетов, пачечный джиттер, ошибки CRC или отсутствие "
                 "локального адреса подсети.",
     .suspect = [](const Signals& s, const Record&) { return s.network_fault; }},
    {.code = S::kHostCallbackStall,
     .sentence = "Первопричина на компьютере (хост): задержка аудиоцикла планировщиком ОС или сброс буферов отправки "
                 "при чистой сети и коробке.",
     .suspect = [](const Signals& s, const Record&) { return s.host_fault; }},
    {.code = S::kStageboxUnreachable,
     .sentence = "Стейджбокс не ответил по HTTP 5106; подключите флешку STAGEBOX к компьютеру и соберите отчёт "
                 "повторно для офлайн-диагностики.",
     .suspect = [](const Signals& s, const Record&) { return s.box_unreachable && !s.box_data_seen; }},
    {.code = S::kVersionMismatch,
     .sentence = "Несовпадение сборок драйвера и стейджбокса.",
     .suspect = [](const Signals&, const Record& r) { return r.build_mismatch; }},
    {.code = S::kAbortedAudioActive,
     .sentence = "Самопроверка была прервана из-за активного аудиопотока DAW; остановите воспроизведение перед "
                 "повторным запуском.",
     .suspect = [](const Signals& s, const Record&) { return s.selftest_aborted; }},
    {.code = S::kUnreadableArchive, .sentence = "Не удалось открыть ZIP-архив: "},
    {.code = S::kClean,
     .sentence = "Аномалий звукового тракта в архиве не обнаружено.",
     .suspect = [](const Signals&, const Record&) { return true; }},
};

}  // namespace

// The span views a table with static storage, so it and pointers to its rows stay valid for the
// whole run.
std::span<const SuspectCategoryRow> suspect_category_rows() { return kCategories; }

std::optional<SuspectCategory> suspect_category(std::string_view code) {
  return kel::driver::selftest::verdict_code_named(code);
}

}  // namespace kel::cli
