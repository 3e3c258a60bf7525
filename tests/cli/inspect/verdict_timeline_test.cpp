// The root-cause verdict's order of rules and the timeline's order, de-duplication and cap.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cli/inspect/root_cause_verdict.h"
#include "cli/inspect/suspect_category.h"
#include "cli/inspect/timeline_order.h"
#include "observation/selftest_verdict.h"

namespace {

using kel::cli::BundleInspection;
using kel::cli::SuspectCategory;
using kel::cli::TimelineEvent;
using kel::cli::VerdictSignals;

// Checks how fault signals become one verdict and how timeline events get their final order,
// uniqueness and size. The verdict tests set flags in VerdictSignals, and the build mismatch in
// the inspection itself, then call decide_verdict and read category, name and sentence back from
// the inspection. The timeline tests build events with ev and pass them to finish_timeline, which
// rewrites the inspection's timeline in place. Sentences are compared in full, so a change of
// wording in the verdict code has to be made here as well.
constexpr const char* kCardCheck = "На флешке STAGEBOX нарушена целостность файлов релиза (ошибка проверки SHA-256).";
constexpr const char* kBootReport =
    "Стейджбокс недоступен по сети; с флешки STAGEBOX собран офлайн-отчёт загрузки (boot-*.txt).";

// Signals named by letters: p prbs, c card mismatch, o boot report, d box data, u unreachable,
// b box fault, m mixer fault, n network, h host, a self-test aborted; v build mismatch.
struct VerdictCase {
  // Only the presence of a letter counts, not its place in the string.
  const char* signals;
  SuspectCategory category;
  const char* name;
};

TEST(RootCauseVerdict, TheFirstRuleThatHoldsDecides) {
  // Rows drop the deciding signal and leave weaker ones set, so a row proves rank as well as
  // result. From strongest to weakest: p, c, o, b, m, n, h, u, v, a.
  const VerdictCase cases[] = {
      {"", SuspectCategory::kClean, "clean"},
      {"pcoudbmnhav", SuspectCategory::kPrbsBitError, "prbs_bit_error"},
      {"codbmnhav", SuspectCategory::kOfflineStageboxBootReport, "offline_stagebox_boot_report"},
      {"obmnhav", SuspectCategory::kOfflineStageboxBootReport, "offline_stagebox_boot_report"},
      {"odubmnhav", SuspectCategory::kOfflineStageboxBootReport, "offline_stagebox_boot_report"},
      {"od", SuspectCategory::kClean, "clean"},
      {"odbmnhav", SuspectCategory::kStageboxKernelIrqOrRtPinning, "stagebox_kernel_irq_or_rt_pinning"},
      {"mnhuav", SuspectCategory::kMixerFault, "mixer_fault"},
      {"nhuav", SuspectCategory::kNetworkBurstLossOrJitter, "network_burst_loss_or_jitter"},
      {"huav", SuspectCategory::kHostCallbackStall, "host_callback_stall"},
      {"uav", SuspectCategory::kStageboxUnreachable, "stagebox_unreachable"},
      {"udav", SuspectCategory::kVersionMismatch, "version_mismatch"},
      {"uda", SuspectCategory::kAbortedAudioActive, "aborted_audio_active"},
      {"ud", SuspectCategory::kClean, "clean"},
      {"av", SuspectCategory::kVersionMismatch, "version_mismatch"},
      {"a", SuspectCategory::kAbortedAudioActive, "aborted_audio_active"},
  };
  for (const VerdictCase& c : cases) {
    SCOPED_TRACE(c.signals);
    const std::string letters = c.signals;
    auto has = [&](char l) { return letters.find(l) != std::string::npos; };
    VerdictSignals s;
    s.prbs_bit_errors = has('p');
    s.offline_card_mismatch = has('c');
    s.offline_boot_report = has('o');
    // Box data weakens two rules. A boot report decides if there is no box data or the box was
    // also unreachable, so "od" is clean while "odubmnhav" is not. An unreachable box decides only
    // without box data: "uav" gives stagebox_unreachable, "udav" falls through to
    // version_mismatch.
    s.box_data_seen = has('d');
    s.box_unreachable = has('u');
    s.box_side_fault = has('b');
    s.mixer_side_fault = has('m');
    s.network_fault = has('n');
    s.host_fault = has('h');
    s.selftest_aborted = has('a');
    BundleInspection r;
    // The mismatch is an input kept in the inspection, so it has to be set before decide_verdict
    // runs.
    r.build_mismatch = has('v');
    kel::cli::decide_verdict(s, r);
    EXPECT_EQ(r.category, c.category);
    EXPECT_EQ(r.primary_suspect, c.name);
    if (c.category == SuspectCategory::kOfflineStageboxBootReport) {
      // One category has two sentences. With both c and o set, the card's failed integrity check
      // is the one told, not the boot report.
      EXPECT_EQ(r.verdict_summary, has('c') ? kCardCheck : kBootReport);
    }
  }
}

TEST(RootCauseVerdict, EachCategoryHasItsSentence) {
  // One signal at a time, which also shows that each of these is enough for its verdict without
  // help from another. The empty string sets none and gives the clean sentence.
  const std::pair<const char*, const char*> cases[] = {
      {"", "Аномалий звукового тракта в архиве не обнаружено."},
      {"a", "Самопроверка была прервана из-за активного аудиопотока DAW; остановите воспроизведение перед повторным "
            "запуском."},
      {"p", "Нарушена побитовая целостность сигнала (PRBS BerMonitor): порча семплов или перестановка каналов."},
      {"b", "Первопричина на стороне стейджбокса: нарушение привязки RT-потоков/IRQ, ALSA XRUN или ошибки шины карты."},
      {"m", "Первопричина на стороне микшера: потеря связи/таймауты OSC с консолью, расхождение частоты или XRUN "
            "движка."},
      {"n", "Первопричина в сетевом тракте: потери пакетов, пачечный джиттер, ошибки CRC или отсутствие локального "
            "адреса подсети."},
      {"h", "Первопричина на компьютере (хост): задержка аудиоцикла планировщиком ОС или сброс буферов отправки при "
            "чистой сети и коробке."},
      {"v", "Несовпадение сборок драйвера и стейджбокса."},
      {"u", "Стейджбокс не ответил по HTTP 5106; подключите флешку STAGEBOX к компьютеру и соберите отчёт повторно "
            "для офлайн-диагностики."},
  };
  for (const auto& [letter, sentence] : cases) {
    VerdictSignals s;
    // Copied into a string because == between two char pointers would compare addresses and not
    // text.
    const std::string l = letter;
    s.selftest_aborted = l == "a";
    s.prbs_bit_errors = l == "p";
    s.box_side_fault = l == "b";
    s.mixer_side_fault = l == "m";
    s.network_fault = l == "n";
    s.host_fault = l == "h";
    s.box_unreachable = l == "u";
    BundleInspection r;
    r.build_mismatch = l == "v";
    kel::cli::decide_verdict(s, r);
    EXPECT_EQ(r.verdict_summary, sentence) << letter;
  }
  BundleInspection unreadable;
  unreadable.zip_path = "/x/b.zip";
  // An archive that cannot be opened has no signals to weigh, so this verdict is set without
  // decide_verdict. The path goes into the sentence and must be set first.
  kel::cli::set_unreadable_archive_verdict(unreadable);
  EXPECT_EQ(unreadable.category, SuspectCategory::kUnreadableArchive);
  EXPECT_EQ(unreadable.primary_suspect, "unreadable_archive");
  EXPECT_EQ(unreadable.verdict_summary, "Не удалось открыть ZIP-архив: /x/b.zip");
  // The cast makes a category from a bare number; a name still has to come back, and it is clean.
  EXPECT_EQ(kel::cli::suspect_category_name(static_cast<SuspectCategory>(11)), "clean");
}

TEST(RootCauseVerdict, EachCategorysNameReadsBackAsThatCategory) {
  // The loop walks the shared table of codes, so a row added there is checked here without an
  // edit. Names have to be unique for the way back to reach the same category.
  for (const kel::driver::selftest::VerdictCodeRow& row : kel::driver::selftest::kVerdictCodes) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(kel::cli::suspect_category(kel::cli::suspect_category_name(row.code)), row.code);
  }
}

// mono is the host time that orders the event, with 0 for unknown. Source and timestamp have
// defaults because they matter just where duplicates or the cap are tested.
TimelineEvent ev(uint64_t mono, const std::string& summary, const std::string& source = "driver_log",
                 const std::string& timestamp = "") {
  return TimelineEvent{mono, timestamp, source, summary};
}

std::vector<std::string> summaries(const std::vector<TimelineEvent>& events) {
  std::vector<std::string> out;
  for (const TimelineEvent& e : events) out.push_back(e.summary);
  return out;
}

TEST(TimelineOrder, SortIsStableWithUnknownTimesLastAndNeighbourDuplicatesGo) {
  struct Case {
    const char* name;
    std::vector<TimelineEvent> in;
    std::vector<std::string> out;
  };
  // UINT64_MAX is a known time and sorts ahead of the zeros; treating 0 as the largest value would
  // put u1 and u2 before max. Events with a known time are duplicates if time, source and summary
  // agree, whatever the timestamp. With time 0 the timestamp has to agree too, as it is then the
  // one hint of when the event happened.
  const Case cases[] = {
      {"unknown last, equal keys keep their order",
       {ev(0, "u1"), ev(30, "c"), ev(10, "a1"), ev(0, "u2"), ev(10, "a2"), ev(UINT64_MAX, "max")},
       {"a1", "a2", "c", "max", "u1", "u2"}},
      {"same keyed event with another timestamp goes",
       {ev(5, "x", "driver_log", "t1"), ev(5, "x", "driver_log", "t2"), ev(5, "x", "driver_shm")},
       {"x", "x"}},
      {"unkeyed events differ by timestamp", {ev(0, "x", "s", "t1"), ev(0, "x", "s", "t2"), ev(0, "x", "s", "t2")},
       {"x", "x"}},
      {"only neighbours are compared", {ev(5, "x"), ev(5, "y"), ev(5, "x")}, {"x", "y", "x"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    BundleInspection r;
    r.timeline = c.in;
    kel::cli::finish_timeline(r);
    EXPECT_EQ(summaries(r.timeline), c.out);
  }
  BundleInspection r;
  r.timeline = {ev(5, "x", "s", "t1"), ev(5, "x", "s", "t2")};
  kel::cli::finish_timeline(r);
  ASSERT_EQ(r.timeline.size(), 1u);
  // The first of two duplicates survives, so t1 stays.
  EXPECT_EQ(r.timeline[0].timestamp, "t1");
}

TEST(TimelineOrder, TheCapKeepsTheNewestAndRoomForTheOfflineCard) {
  struct Case {
    const char* name;
    int keyed;
    int other;
    int offline;
    std::vector<std::string> first_and_last;
    size_t size;
  };
  // The cap is 64. Offline card events get up to 16 of the places: with 100 keyed and 20 offline,
  // k53 to k100 take 48 and f1 to f16 the rest, so the card loses its last entries while keyed
  // events lose their earliest.
  const Case cases[] = {
      {"64 stay", 64, 0, 0, {"k1", "k64"}, 64},
      {"65 keyed drop the earliest", 65, 0, 0, {"k2", "k65"}, 64},
      {"100 keyed and 20 offline", 100, 0, 20, {"k53", "f16"}, 64},
      {"few keyed, then the newest others", 10, 60, 3, {"k1", "f3"}, 64},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    BundleInspection r;
    // Events go in with the card first and the keyed ones last, the reverse of the expected
    // result, so the order seen afterwards comes from finish_timeline.
    for (int i = 1; i <= c.offline; ++i) r.timeline.push_back(ev(0, "f" + std::to_string(i), "offline_flash", "card"));
    for (int i = 1; i <= c.other; ++i) r.timeline.push_back(ev(0, "o" + std::to_string(i), "stagebox"));
    for (int i = 1; i <= c.keyed; ++i) r.timeline.push_back(ev(static_cast<uint64_t>(i), "k" + std::to_string(i)));
    kel::cli::finish_timeline(r);
    ASSERT_EQ(r.timeline.size(), c.size);
    EXPECT_EQ(r.timeline.front().summary, c.first_and_last[0]);
    EXPECT_EQ(r.timeline.back().summary, c.first_and_last[1]);
  }
  // Ten keyed events leave 51 places for the others: the newest of them, before the card's three.
  BundleInspection r;
  for (int i = 1; i <= 3; ++i) r.timeline.push_back(ev(0, "f" + std::to_string(i), "offline_flash", "card"));
  for (int i = 1; i <= 60; ++i) r.timeline.push_back(ev(0, "o" + std::to_string(i), "stagebox"));
  for (int i = 1; i <= 10; ++i) r.timeline.push_back(ev(static_cast<uint64_t>(i), "k" + std::to_string(i)));
  kel::cli::finish_timeline(r);
  // Places 0 to 9 hold k1 to k10, 10 to 60 hold o10 to o60, and 61 to 63 hold f1 to f3; o1 to o9
  // are dropped.
  EXPECT_EQ(r.timeline[9].summary, "k10");
  EXPECT_EQ(r.timeline[10].summary, "o10");
  EXPECT_EQ(r.timeline[60].summary, "o60");
  EXPECT_EQ(r.timeline[61].summary, "f1");
}

}  // namespace
