/*
 * Runs the self-test classifier on hand-filled reports and checks the code, findings and text it
 * answers with. A test starts from a default report, which passes, spoils the fields it cares
 * about and sends the report through the local classify helper. The name and suspect of each code
 * are pinned once by the setter test; the decision table then fetches its expected names from that
 * same setter. Several cases break two things at once, because the order in which faults win is
 * part of what is checked.
 */
#include "observation/selftest_verdict.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "observation/selftest_report.h"

namespace kel::driver::selftest {
namespace {

// Hands the report's own three probe sections over as the separate arguments, so a test has just
// one object to fill.
SelfTestVerdict classify(const SelfTestReport& r) {
  return classify_selftest(r, r.host_audio_probe, r.network_burst_probe, r.prbs_bit_exact);
}

// Sets the address and online flag only. Every other field keeps its default, and an online box
// built this way must classify as code 0.
PreflightBoxResult box(const std::string& ip, bool online) {
  PreflightBoxResult b;
  b.ip = ip;
  b.online = online;
  return b;
}

// An empty skipped text stands for a probe that ran; "audio_active" stands for one the audio guard
// held back. The counters matter only for entries that ran and failed.
NetworkBurstResult burst_entry(const std::string& ip, const std::string& skipped, bool ok, uint32_t lost = 0,
                               uint32_t ooo = 0, double gap_max = 0) {
  NetworkBurstResult b;
  b.ip = ip;
  b.skipped = skipped;
  b.ok = ok;
  b.lost = lost;
  b.out_of_order = ooo;
  b.gap_max_us = gap_max;
  return b;
}

// Slips are signed and may be negative; the error count is not.
PrbsLoopbackResult prbs_entry(const std::string& ip, const std::string& skipped, uint64_t errors = 0,
                              int64_t box_slip = 0, int64_t host_rx_slip = 0) {
  PrbsLoopbackResult p;
  p.ip = ip;
  p.skipped = skipped;
  p.errors = errors;
  p.box_slip = box_slip;
  p.host_rx_slip = host_rx_slip;
  return p;
}

// The row index is the code. The last row, index 11, lies past the highest named code and must
// fall back to the clean pair.
TEST(SelfTestVerdict, CodeTableNamesAndSuspects) {
  const std::vector<std::pair<const char*, const char*>> table = {
      {"clean", "none"},
      {"aborted_audio_active", "active_audio_guard"},
      {"prbs_bit_error", "signal_integrity"},
      {"offline_stagebox_boot_report", "stagebox"},
      {"stagebox_kernel_irq_or_rt_pinning", "stagebox"},
      {"mixer_fault", "mixer"},
      {"network_burst_loss_or_jitter", "network"},
      {"host_callback_stall", "host"},
      {"version_mismatch", "version"},
      {"stagebox_unreachable", "network_or_power"},
      {"unreadable_archive", "archive"},
      {"clean", "none"}};
  for (size_t code = 0; code < table.size(); ++code) {
    SelfTestVerdict v;
    // Filled in beforehand to show that the setter replaces code, name, suspect and text but
    // leaves the findings alone.
    v.findings = {"kept"};
    const SelfTestVerdict copy = set_selftest_verdict(v, static_cast<uint8_t>(code), "t");
    EXPECT_EQ(copy.code_name, table[code].first) << code;
    EXPECT_EQ(copy.suspect, table[code].second) << code;
    EXPECT_EQ(copy.findings, std::vector<std::string>{"kept"});
    // Reads v, not the returned copy: the setter changes its argument in place as well as
    // returning it.
    EXPECT_EQ(v.text, "t");
  }
}

// With no boxes the code is still 0, but the text says that no stagebox is connected, unlike the
// clean text for an online box further down.
TEST(SelfTestVerdict, NoBoxesAndEverythingPassedIsCleanWithoutABox) {
  SelfTestReport r;
  const SelfTestVerdict v = classify(r);
  EXPECT_EQ(v.code, 0);
  EXPECT_EQ(v.code_name, "clean");
  EXPECT_EQ(v.text, "Самопроверка компьютера и побитового тракта PRBS пройдена (стейджбокс не подключён).");
  EXPECT_TRUE(v.findings.empty());
}

// The guard outranks a PRBS failure: the answer is code 1, not 2, and no PRBS finding is added
// beside the abort.
TEST(SelfTestVerdict, AudioGuardWinsAndKeepsOnlyItsFindings) {
  SelfTestReport r;
  r.preflight.aborted_audio_active = true;
  r.prbs_bit_exact.ok = false;
  SelfTestVerdict v = classify(r);
  EXPECT_EQ(v.code, 1);
  EXPECT_EQ(v.findings, std::vector<std::string>{"audio_active_abort:driver_shm_io_active"});
  EXPECT_EQ(v.text,
            "Самопроверка остановлена: идёт активная передача звука в DAW. Остановите воспроизведение или запись и "
            "запустите самопроверку повторно.");

  // Here the guard shows up only in skipped probe entries. Each gives its own finding, network
  // burst before PRBS, although the burst entry also has ok set to false.
  SelfTestReport burst;
  burst.network_burst_probe.boxes.push_back(burst_entry("10.0.0.2", "audio_active", false));
  burst.prbs_bit_exact.boxes.push_back(prbs_entry("10.0.0.2", "audio_active"));
  v = classify(burst);
  EXPECT_EQ(v.code, 1);
  EXPECT_EQ(v.findings, (std::vector<std::string>{"audio_active_abort:network_burst:10.0.0.2",
                                                  "audio_active_abort:prbs_loopback:10.0.0.2"}));
}

TEST(SelfTestVerdict, DecisionTable) {
  struct Case {
    const char* name;
    // A plain function pointer, so the lambdas in the table cannot capture anything.
    void (*fill)(SelfTestReport&);
    int code;
    std::vector<std::string> findings;
  };
  const std::vector<Case> cases = {
      {"two offline, one without local address",
       [](SelfTestReport& r) {
         // One box without a local address is enough to turn code 9 into code 6.
         r.preflight.boxes = {box("10.0.0.2", false), box("10.0.0.3", false)};
         r.preflight.boxes[1].no_local_address = true;
       },
       6, {}},
      {"two offline", [](SelfTestReport& r) { r.preflight.boxes = {box("10.0.0.2", false), box("10.0.0.3", false)}; },
       9, {}},
      {"prbs failure while every box is offline",
       [](SelfTestReport& r) {
         // Signal errors win over an offline box. Errors add up local and per box, 2 + 4 = 6;
         // slips add up by magnitude, 3 + 5 + 1 = 9, where a signed sum would give 1.
         r.preflight.boxes = {box("10.0.0.2", false)};
         r.prbs_bit_exact.ok = false;
         r.prbs_bit_exact.local_errors = 2;
         r.prbs_bit_exact.local_slip = -3;
         r.prbs_bit_exact.boxes.push_back(prbs_entry("10.0.0.2", "", 4, 5, -1));
       },
       2, {"prbs_bit_error:errors=6,slip=9"}},
      {"alsa xruns on an online box",
       [](SelfTestReport& r) {
         r.preflight.boxes = {box("10.0.0.2", true)};
         r.preflight.boxes[0].alsa_xruns = 3;
       },
       4, {"stagebox_xruns:10.0.0.2:alsa=3,pb=0"}},
      {"mixer server reasons hide its xrun count",
       [](SelfTestReport& r) {
         // When reasons are present each becomes a finding and the count of 12 is left out; the
         // next case shows the count reported when it stands alone.
         r.preflight.mixer_server_reachable = true;
         r.preflight.mixer_server_xruns = 12;
         r.preflight.mixer_server_reasons = {"kel_server_dsp_over_budget=2", "kel_server_errors=1"};
       },
       5, {"mixer_server:kel_server_dsp_over_budget=2", "mixer_server:kel_server_errors=1"}},
      {"mixer server xruns alone",
       [](SelfTestReport& r) {
         // The reachable flag is what makes the count matter: the case after this one has 7 xruns
         // without the flag and stays at code 0.
         r.preflight.mixer_server_reachable = true;
         r.preflight.mixer_server_xruns = 12;
       },
       5, {"mixer_server_xruns:12"}},
      {"unreachable mixer server is no fault",
       [](SelfTestReport& r) { r.preflight.mixer_server_xruns = 7; }, 0, {}},
      {"kernel fault before mixer fault",
       [](SelfTestReport& r) {
         // Both anomalies are listed, but the diagnostic one decides the code, 4 rather than 5.
         r.preflight.boxes = {box("10.0.0.2", true)};
         r.preflight.boxes[0].diag_anomalies = {"irq_affinity"};
         r.preflight.boxes[0].mixer_anomalies = {"osc_lost"};
       },
       4, {"stagebox_diag:10.0.0.2:irq_affinity", "stagebox_mixer:10.0.0.2:osc_lost"}},
      {"burst section failed lists only failing entries",
       [](SelfTestReport& r) {
         // The second entry passed and must not be listed. The gap of 15000.5 is an exact tie and
         // prints as 15000, so rounding halves up would fail here.
         r.preflight.boxes = {box("10.0.0.2", true), box("10.0.0.3", true)};
         r.network_burst_probe.ok = false;
         r.network_burst_probe.boxes.push_back(burst_entry("10.0.0.2", "", false, 3, 1, 15000.5));
         r.network_burst_probe.boxes.push_back(burst_entry("10.0.0.3", "", true));
       },
       6, {"network_burst:10.0.0.2:lost=3,ooo=1,gap_max_us=15000"}},
      {"host stall",
       [](SelfTestReport& r) {
         r.host_audio_probe.ok = false;
         r.host_audio_probe.stalls_over_budget = 3;
         r.host_audio_probe.jitter_max_us = 4567.8;
       },
       7, {"host_wakeup_stall:stalls=3,max_us=4568"}},
      {"build mismatch on an online box",
       [](SelfTestReport& r) {
         // A build mismatch counts only while the box is online; the next case has the same
         // mismatch offline and gets code 9 with no finding.
         r.preflight.boxes = {box("10.0.0.2", true)};
         r.preflight.boxes[0].build_match = false;
       },
       8, {"build_mismatch:10.0.0.2"}},
      {"build mismatch on an offline box adds nothing",
       [](SelfTestReport& r) {
         r.preflight.boxes = {box("10.0.0.2", false)};
         r.preflight.boxes[0].build_match = false;
       },
       9, {}},
      {"one online box passes", [](SelfTestReport& r) { r.preflight.boxes = {box("10.0.0.2", true)}; }, 0, {}},
      {"one online and one offline box does not pass",
       [](SelfTestReport& r) { r.preflight.boxes = {box("10.0.0.2", true), box("10.0.0.3", false)}; }, 9, {}},
  };
  for (const Case& c : cases) {
    SelfTestReport r;
    c.fill(r);
    const SelfTestVerdict v = classify(r);
    EXPECT_EQ(v.code, c.code) << c.name;
    EXPECT_EQ(v.findings, c.findings) << c.name;
    // Takes the expected name and suspect from the setter, so the table need not repeat strings
    // that CodeTableNamesAndSuspects already pins.
    SelfTestVerdict expected;
    set_selftest_verdict(expected, v.code, "");
    EXPECT_EQ(v.code_name, expected.code_name) << c.name;
    EXPECT_EQ(v.suspect, expected.suspect) << c.name;
  }
}

// The jitter is held in microseconds and shown in milliseconds: 4567.8 becomes 4.57.
TEST(SelfTestVerdict, TextsOfTheBoxDecisions) {
  SelfTestReport r;
  r.host_audio_probe.ok = false;
  r.host_audio_probe.jitter_max_us = 4567.8;
  EXPECT_EQ(classify(r).text,
            "Планировщик ОС компьютера задерживает аудиоцикл сверх бюджета (4.57 мс). Причина щелчков — на стороне "
            "хоста.");
  SelfTestReport clean;
  clean.preflight.boxes = {box("10.0.0.2", true)};
  EXPECT_EQ(classify(clean).text,
            "Самопроверка пройдена: хост, сеть, стейджбокс, микшер и побитовая точность PRBS в норме.");
  SelfTestReport offline;
  offline.preflight.boxes = {box("10.0.0.2", false)};
  EXPECT_EQ(classify(offline).text, "Коробка не ответила на диагностический запрос по HTTP 5106. Проверьте кабель и питание.");
  // The same offline box now gets the text about the missing address in its subnet instead of the
  // one about cable and power.
  offline.preflight.boxes[0].no_local_address = true;
  EXPECT_EQ(classify(offline).text, "Коробка видна по маячку, но у сетевого порта компьютера нет адреса в её подсети.");
}

// Covers rounding to the nearest value and the length limit: 1e300 written out needs 301 digits,
// and the result is cut to 47 characters.
TEST(SelfTestVerdict, FormatFixed) {
  EXPECT_EQ(format_fixed(4567.8, 0), "4568");
  EXPECT_EQ(format_fixed(4.5678, 2), "4.57");
  EXPECT_EQ(format_fixed(1e300, 0).size(), 47u);
}

}  // namespace
}  // namespace kel::driver::selftest
