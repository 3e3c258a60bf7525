// The bench dashboard's state: polls, alerts, the command keys, the footer badge and start-up.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <iterator>

#include "cli/dashboard/bench_poller.h"
#include "cli/dashboard/bench_tui.h"
#include "cli/dashboard/element_layout.h"
#include "tests/cli/dashboard/dashboard_pty.h"
#include "tests/support/wait_for.h"

namespace {

using kel::bench::BenchTui;
using namespace kel::term;
using namespace std::chrono_literals;

// A beacon that never opens a socket and reports a fixed peer list.
class ScriptedPeersBeacon : public kel::DiscoveryBeacon {
 public:
  // The list is moved in once and not changed later, so repeated polls of one beacon see the same
  // peers.
  explicit ScriptedPeersBeacon(std::vector<kel::BeaconPeer> peers)
      : kel::DiscoveryBeacon("kel-driver-cli", 2, 0, 0), peers_(std::move(peers)) {}
  std::vector<kel::BeaconPeer> live_peers() const override { return peers_; }

 private:
  std::vector<kel::BeaconPeer> peers_;
};

// Sets just the three members the poller tests care about; the rest keep the defaults of
// BeaconPeer.
kel::BeaconPeer bench_peer(const std::string& name, uint8_t kind, const std::string& ip) {
  kel::BeaconPeer p;
  p.name = name;
  p.kind = kind;
  p.ip = ip;
  return p;
}

// Row 0 of the footer drawn 100 columns wide, as plain text. Colours are lost here, so a test that
// checks them has to keep the grid itself.
std::string footer_text(const BenchTui& ui) { return render_to_grid(ui.footer(), 100, 1).row_text(0); }

TEST(BenchPoller, PeersBecomeTypedNodesOnPort5100AndTheReplyFillsTheCounters) {
  ScriptedPeersBeacon beacon({bench_peer("mixer", 1, "10.77.0.2"), bench_peer("drv", 2, "10.0.0.3"),
                              bench_peer("box", 4, "10.0.0.4"), bench_peer("panel", 0, "10.0.0.5")});
  // The lambda answers in place of a driver. poll_metrics joins two sources: the peers come from
  // the beacon, the counters and the online flag from this reply.
  const BenchTui::SystemMetrics m = kel::bench::poll_metrics(beacon, [](const std::string& cmd) {
    EXPECT_EQ(cmd, "status");
    // The reply is not valid JSON, yet it must still be read: +7x gives 7, and server_active is
    // found inside cluster. The xrun sum is 4294967295 + 2 = 4294967297, which less 2^32 leaves 1.
    return std::string(R"({"tx_packets":12,"rx_packets":+7x,"underruns":4294967295,"overruns":2,"cluster":{"server_active":true}})");
  });
  ASSERT_EQ(m.peers.size(), 4u);
  // Kind 1 is a Server and kind 2 a Driver; 4 and 0 both come out as Bench.
  const char* types[] = {"Server", "Driver", "Bench", "Bench"};
  for (size_t i = 0; i < 4; ++i) {
    EXPECT_EQ(m.peers[i].type, types[i]);
    EXPECT_EQ(m.peers[i].port, 5100);
  }
  EXPECT_EQ(m.peers[0].id, "mixer");
  EXPECT_EQ(m.peers[0].ip, "10.77.0.2");
  EXPECT_EQ(m.tx_packets, 12u);
  EXPECT_EQ(m.rx_packets, 7u);
  EXPECT_EQ(m.xrun_total, 1u) << "underruns + overruns kept to 32 bits";
  EXPECT_TRUE(m.online);
}

TEST(BenchPoller, UnreadableMembersCountZeroAndOnlyExactTrueIsOnline) {
  ScriptedPeersBeacon beacon({});
  // Text, a missing value, a number too large for 64 bits and an empty reply must all leave
  // tx_packets at 0. The online flag depends on the characters right after the colon: a blank
  // before true counts as offline, while a quoted true counts as online.
  const std::pair<std::string, bool> replies[] = {
      {R"({"tx_packets":"abc","server_active": true})", false},
      {R"({"tx_packets":,"server_active":"true"})", true},
      {R"({"tx_packets":99999999999999999999999})", false},
      {"", false},
  };
  for (const auto& [reply, online] : replies) {
    // A lambda cannot capture a structured binding in C++17, so the reply gets an ordinary name
    // first.
    const std::string& text = reply;
    const BenchTui::SystemMetrics m = kel::bench::poll_metrics(beacon, [&text](const std::string&) { return text; });
    EXPECT_EQ(m.tx_packets, 0u) << reply;
    EXPECT_EQ(m.online, online) << reply;
    EXPECT_TRUE(m.peers.empty());
  }
}

TEST(BenchPoller, PauseDoublesWhileNoDriverAnswersUpToTwoSecondsAndAnAnswerResetsIt) {
  using std::chrono::milliseconds;
  struct Poll {
    bool answered;
    milliseconds pause;  // the wait that follows this poll
  };
  // Silent polls wait 200, 400, 800 and 1600 ms; the next doubling would be 3200, so it is held at
  // 2000. A silent poll right after an answer waits 400, twice the 200 that followed the answer,
  // while the very first silent poll waits 200.
  const Poll polls[] = {
      {false, milliseconds(200)},  {false, milliseconds(400)},  {false, milliseconds(800)},
      {false, milliseconds(1600)}, {false, milliseconds(2000)}, {false, milliseconds(2000)},
      {true, milliseconds(200)},   {true, milliseconds(200)},   {false, milliseconds(400)},
      {true, milliseconds(200)},
  };
  ScriptedPeersBeacon beacon({});
  BenchTui ui;
  std::atomic<bool> running{true};
  size_t asked = 0;
  std::vector<milliseconds> waits;
  // Both the answer and the wait are passed in, so the loop goes through the whole table without
  // sleeping.
  kel::bench::poll_loop_with_wait(
      &running, &beacon, &ui,
      [&](const std::string&) {
        // A poll past the end of the table counts as silent instead of reading beyond it.
        const bool answer = asked < std::size(polls) && polls[asked].answered;
        ++asked;
        return answer ? std::string(R"({"tx_packets":1})") : std::string();
      },
      [&](milliseconds pause) {
        waits.push_back(pause);
        // The last recorded wait ends the loop from inside. If the loop polled on after that,
        // waits would outgrow the table and the size check below would fail.
        if (waits.size() == std::size(polls)) running.store(false);
      });
  ASSERT_EQ(waits.size(), std::size(polls));
  for (size_t i = 0; i < std::size(polls); ++i) EXPECT_EQ(waits[i].count(), polls[i].pause.count()) << "poll " << i;
}

TEST(BenchPoller, StoppedPauseReturnsAtOnce) {
  kel::bench::PollPause pause;
  // The stop comes before the wait, so it has to be remembered: a mere wake-up with nobody waiting
  // would be lost, and the wait would last the full hour.
  pause.stop();
  const auto t0 = std::chrono::steady_clock::now();
  pause.wait(std::chrono::hours(1));
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::minutes(1));
}

TEST(BenchTui, OnlyAChangeOfWhatIsShownAsksForARedraw) {
  BenchTui ui;
  uint64_t seen = ui.redrawRequests();
  // Counts the requests since the last call and moves the mark, so a check covers just the steps
  // between it and the one before.
  const auto redraws = [&] {
    const uint64_t now = ui.redrawRequests();
    const uint64_t n = now - seen;
    seen = now;
    return n;
  };
  BenchTui::SystemMetrics m;
  m.driver_answered = true;
  m.tx_packets = 5;
  ui.update_metrics(m);
  EXPECT_EQ(redraws(), 1u) << "a new snapshot";
  for (int i = 0; i < 10; ++i) ui.update_metrics(m);
  EXPECT_EQ(redraws(), 0u) << "the same snapshot again";
  m.peers.push_back({"mixer", "Server", "10.77.0.2", 5100});
  ui.update_metrics(m);
  EXPECT_EQ(redraws(), 1u) << "a peer appeared";
  for (int i = 0; i < 40; ++i) ui.sample_dsp_load();
  EXPECT_EQ(redraws(), 0u) << "a load without a source is not shown";
  ui.set_dsp_load(20.0f);
  EXPECT_EQ(redraws(), 1u);
  ui.set_dsp_load(20.0f);
  EXPECT_EQ(redraws(), 0u);
  // While the history fills, a sample adds a column and is a visible change. Once it is full, a
  // new 20.0 pushes out an old 20.0 and the picture stays the same.
  for (size_t i = 0; i < BenchTui::kDspHistorySamples; ++i) ui.sample_dsp_load();
  EXPECT_EQ(redraws(), BenchTui::kDspHistorySamples) << "the sparkline fills";
  for (int i = 0; i < 5; ++i) ui.sample_dsp_load();
  EXPECT_EQ(redraws(), 0u) << "a full history of one load looks the same";
  std::array<uint64_t, 10> buckets{};
  buckets[2] = 4;
  ui.set_latency_histogram(buckets, 4);
  ui.set_latency_histogram(buckets, 4);
  EXPECT_EQ(redraws(), 1u);
  // A new dashboard already has this title, so setting it again changes nothing.
  ui.setTitle("kel-bench");
  EXPECT_EQ(redraws(), 0u) << "the same title";
  ui.setTitle("kel-bench  2ch");
  ui.appendLog("line");
  EXPECT_EQ(redraws(), 2u);
}

TEST(BenchTui, XrunAlertFiresOnARiseOfTheTotalNotOnItsLevel) {
  struct Poll {
    bool answered;
    uint32_t total;
  };
  // The first answer only sets the baseline (a lifetime total is no news); a silent poll (total 0
  // for want of a source) moves nothing; a lower total is a restarted driver.
  const Poll polls[] = {{true, 3}, {true, 3}, {true, 4}, {true, 4}, {false, 0}, {true, 4},
                        {true, 2}, {false, 0}, {true, 5}, {true, 5}};
  BenchTui ui;
  for (const Poll& p : polls) {
    BenchTui::SystemMetrics m;
    m.driver_answered = p.answered;
    m.xrun_total = p.total;
    ui.update_metrics(m);
  }
  // The third poll rises from 3 to 4 and the ninth from 2 to 5, which makes two alerts. Had the
  // silent fifth poll's 0 become the baseline, the 4 that follows it would have raised a third.
  const std::vector<std::string> log = ui.logSnapshot();
  ASSERT_EQ(log.size(), 2u);
  // Nine characters are skipped: the eight that appendLog puts in front of a line and the blank
  // after them.
  EXPECT_EQ(log[0].substr(9), "[ALERT] xrun detected (total: 4)");
  EXPECT_EQ(log[1].substr(9), "[ALERT] xrun detected (total: 5)");
}

TEST(BenchTui, LatencyAlertNamesCritBeforeWarnAndStaysQuietWhileP95Holds) {
  BenchTui ui;
  // Only 4 to 6 and 6 to 12 are news. 12 is above both thresholds but logs the crit line alone,
  // and the repeated values log nothing.
  const float p95s[] = {4.0f, 6.0f, 6.0f, 12.0f, 12.0f, 0.0f};
  for (float p : p95s) {
    BenchTui::SystemMetrics m;
    m.latency_p95_ms = p;
    ui.update_metrics(m);
  }
  const std::vector<std::string> log = ui.logSnapshot();
  ASSERT_EQ(log.size(), 2u);
  EXPECT_EQ(log[0].substr(9), "[ALERT] latency p95=6.0ms > warn threshold 5.0ms");
  EXPECT_EQ(log[1].substr(9), "[ALERT] latency p95=12.0ms > crit threshold 10.0ms");
}

TEST(BenchTui, OnlineBadgeFollowsEachPoll) {
  BenchTui ui;
  EXPECT_NE(footer_text(ui).find(" ○ OFFLINE "), std::string::npos);
  BenchTui::SystemMetrics m;
  m.online = true;
  ui.update_metrics(m);
  const CellGrid online = render_to_grid(ui.footer(), 100, 1);
  EXPECT_NE(online.row_text(0).find(" ● ONLINE "), std::string::npos);
  // Column 99 is the last one: the badge sits at the right edge, and its closing blank has the
  // badge's colour too.
  EXPECT_EQ(online.at(99, 0).fg, Color::Green);
  m.online = false;
  ui.update_metrics(m);
  const CellGrid offline = render_to_grid(ui.footer(), 100, 1);
  EXPECT_EQ(offline.row_text(0).substr(0, 71), " 1-4: tab  Tab: cycle  j/k: scroll  t: test_tone  r: routing  q: quit  ");
  // The offline badge is 11 columns wide and ends at column 99, so it starts with a blank at 89
  // and has its circle at 90.
  EXPECT_EQ(offline.at(90, 0).glyph, "○");
  EXPECT_EQ(offline.at(90, 0).fg, Color::Red);
}

TEST(BenchTui, CommandKeysSendThroughTheCallbackOnlyOnceOneIsInstalled) {
  BenchTui ui;
  // Without a callback the key still counts as handled, but nothing is logged.
  EXPECT_TRUE(ui.onEvent(Event::Character('t')));
  EXPECT_TRUE(ui.logSnapshot().empty());
  std::vector<std::string> sent;
  ui.set_command([&sent](const std::string& text) {
    sent.push_back(text);
    return text == "routing" ? std::string() : "reply\x1b[2J";
  });
  EXPECT_TRUE(ui.onEvent(Event::Character('T')));
  EXPECT_TRUE(ui.onEvent(Event::Character('r')));
  EXPECT_FALSE(ui.onEvent(Event::Character('x')));
  // The t pressed before the callback was set is not sent afterwards, the capital T works like t,
  // and x is no command.
  EXPECT_EQ(sent, (std::vector<std::string>{"test_tone", "routing"}));
  const std::vector<std::string> log = ui.logSnapshot();
  ASSERT_EQ(log.size(), 1u) << "an empty reply logs nothing";
  EXPECT_EQ(log[0].substr(9), "reply\x1b[2J");
  // What the driver sent never reaches the terminal raw.
  EXPECT_EQ(render_to_grid(ui.render_logs(), 30, 3).row_text(2), " " + log[0].substr(0, 8) + " reply?[2J" + std::string(11, ' '));
}

TEST(BenchTui, SamplerKeepsThirtySamplesAndWarnsAtTheCpuThreshold) {
  BenchTui ui;
  // Loads 0 to 30 make 31 samples, one more than the history holds, so the 0 drops out and 1 is at
  // the front. All are below 70 and raise no alert.
  for (int i = 0; i < 31; ++i) {
    ui.set_dsp_load(static_cast<float>(i));
    ui.sample_dsp_load();
  }
  const std::deque<float> history = ui.dsp_history_snapshot();
  ASSERT_EQ(history.size(), 30u);
  EXPECT_EQ(history.front(), 1.0f);
  EXPECT_TRUE(ui.logSnapshot().empty());
  // A load of exactly 70.0 already raises the alert, so the threshold itself counts as high.
  ui.set_dsp_load(70.0f);
  ui.sample_dsp_load();
  ASSERT_EQ(ui.logSnapshot().size(), 1u);
  EXPECT_EQ(ui.logSnapshot()[0].substr(9), "[ALERT] DSP load=70.0% > warn threshold 70.0%");
  // A load that stays high is no new alert; falling below and rising again is.
  ui.sample_dsp_load();
  ui.set_dsp_load(90.0f);
  ui.sample_dsp_load();
  EXPECT_EQ(ui.logSnapshot().size(), 1u);
  ui.set_dsp_load(10.0f);
  ui.sample_dsp_load();
  ui.set_dsp_load(75.0f);
  ui.sample_dsp_load();
  ASSERT_EQ(ui.logSnapshot().size(), 2u);
  EXPECT_EQ(ui.logSnapshot()[1].substr(9), "[ALERT] DSP load=75.0% > warn threshold 70.0%");
}

TEST(BenchTui, StartSizesTheMetersAndNamesTheChannelCountInTheTitle) {
  kel::test::DashboardPty pty(120, 40);
  ASSERT_TRUE(pty.ok());
  tui::TuiOptions options;
  options.terminal = pty.target();
  {
    // This dashboard has its own scope so that it is gone before the second one below uses the
    // same terminal.
    BenchTui ui(options);
    ui.start(8);
    EXPECT_EQ(ui.meters_snapshot().size(), 8u);
    // Frames are drawn on another thread, so the first one has to be waited for before last_frame
    // can be checked.
    ASSERT_TRUE(kel::test::wait_for([&] { return ui.terminalScreen().frames_drawn() > 0; }, 5s));
    const CellGrid frame = ui.terminalScreen().last_frame();
    EXPECT_EQ(frame.row_text(0).substr(0, 16), " kel-bench  8ch ");
    EXPECT_NE(frame.row_text(39).find(" ○ OFFLINE "), std::string::npos);
    EXPECT_EQ(frame.row_text(3).rfind(" Tx:—  Rx:—  Loss:—  Peak:—  Levels:— (no source)  ", 0), 0u) << frame.row_text(3);
    // A meter takes three columns, so eight fill 24; the blanks after them show that no ninth
    // number follows.
    EXPECT_EQ(frame.row_text(25).substr(0, 27), "01 02 03 04 05 06 07 08    ");
    pty.type("q");
    EXPECT_TRUE(kel::test::wait_for([&] { return !ui.running.load(); }, 5s));
  }
  BenchTui none(options);
  none.start(0);
  EXPECT_TRUE(none.meters_snapshot().empty());
}

TEST(BenchTui, LogsTabOnTheScreenEndsWithTheNewestLineAndScrollsOneLineWithJAndK) {
  kel::test::DashboardPty pty(60, 20);
  ASSERT_TRUE(pty.ok());
  tui::TuiOptions options;
  options.terminal = pty.target();
  BenchTui ui(options);
  // Sixty lines are far more than the 20 rows can show, so the view has to choose which end of the
  // log to draw.
  for (int i = 0; i < 60; ++i) ui.appendLog("entry " + std::to_string(i));
  ui.start(2);
  // The entry on the lowest row that shows one.
  const auto newest_shown = [&] {
    const CellGrid frame = ui.terminalScreen().last_frame();
    std::string newest;
    for (int y = 0; y < frame.height(); ++y) {
      const std::string row = frame.row_text(y);
      // The length check keeps compare and substr inside the row. Later rows overwrite earlier
      // ones, so the lowest match wins; nine characters are enough for a two-digit entry such as "
      // entry 59".
      if (row.size() >= 18 && row.compare(9, 7, " entry ") == 0) newest = row.substr(9, 9);
    }
    return newest;
  };
  pty.type("4");
  EXPECT_TRUE(kel::test::wait_for([&] { return newest_shown() == " entry 59"; }, 5s)) << newest_shown();
  // A j moves one line towards older entries, so two take the bottom row from 59 to 57, and the k
  // below brings it back to 58.
  pty.type("jj");
  EXPECT_TRUE(kel::test::wait_for([&] { return newest_shown() == " entry 57"; }, 5s)) << newest_shown();
  pty.type("k");
  EXPECT_TRUE(kel::test::wait_for([&] { return newest_shown() == " entry 58"; }, 5s)) << newest_shown();
  // Tab on the fourth and last tab wraps round to the first.
  pty.type("\t");
  EXPECT_TRUE(kel::test::wait_for([&] { return ui.terminalScreen().last_frame().row_text(1).rfind(" [1 Meters]", 0) == 0; }, 5s));
  pty.type("q");
  EXPECT_TRUE(kel::test::wait_for([&] { return !ui.running.load(); }, 5s));
}

}  // namespace
