// The dashboard's threads together (screen loop, ticker, sampler, poller and discovery beacon)
// with keys typed while they run, torn down in the order the tool uses.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "cli/dashboard/bench_poller.h"
#include "cli/dashboard/bench_tui.h"
#include "common/discovery/discovery_beacon.h"
#include "tests/cli/dashboard/dashboard_pty.h"
#include "tests/support/wait_for.h"

namespace {

using namespace std::chrono_literals;

TEST(DashboardThreads, ConcurrentScreenTickerSamplerPollerAndBeaconWithKeysTyped) {
  ASSERT_TRUE(kel::test::in_test_namespace()) << "run through tests/netns-run";
  kel::test::DashboardPty pty(100, 30);
  ASSERT_TRUE(pty.ok());
  tui::TuiOptions options;
  options.terminal = pty.target();
  {
    kel::bench::BenchTui dashboard(options);
    dashboard.start(4);
    std::atomic<int> commands{0};
    dashboard.set_command([&commands](const std::string& text) {
      ++commands;
      return "reply to " + text;
    });
    kel::DiscoveryBeacon beacon("kel-driver-cli", 2, 0, 0);
    beacon.start(6163);
    std::atomic<int> polls{0};
    std::atomic<bool> polling{true};
    // A poll reports one more underrun than the last, so after the first one sets the baseline
    // each poll raises an alert. The badge flips every time, since server_active is true for odd n
    // only.
    std::thread poller(kel::bench::poll_loop, &polling, &beacon, &dashboard, [&polls](const std::string&) {
      const int n = ++polls;
      return "{\"tx_packets\":" + std::to_string(n) + ",\"underruns\":" + std::to_string(n) +
             ",\"cluster\":{\"server_active\":" + (n % 2 ? "true" : "false") + "}}";
    });
    // Of these keys only t and r send commands, which is why the wait below expects exactly two.
    // The last escape sequence is Shift-Tab.
    for (const char* keys : {"2", "3", "t", "4", "jjk", "r", "\t", "\x1b[Z", "1"}) {
      pty.type(keys);
      std::this_thread::sleep_for(60ms);
    }
    EXPECT_TRUE(kel::test::wait_for([&] { return polls.load() >= 6 && commands.load() == 2; }, 10s));
    EXPECT_TRUE(kel::test::wait_for([&] { return dashboard.dsp_history_snapshot().size() >= 1; }, 10s));
    pty.type("q");
    EXPECT_TRUE(kel::test::wait_for([&] { return !dashboard.running.load(); }, 5s));
    // The poller holds plain pointers to the beacon and the dashboard, so it is joined before the
    // beacon stops and the dashboard goes out of scope.
    polling.store(false);
    poller.join();
    beacon.stop();

    int xrun_alerts = 0;
    int replies = 0;
    for (const std::string& line : dashboard.logSnapshot()) {
      xrun_alerts += line.find("[ALERT] xrun detected (total: ") != std::string::npos;
      replies += line.find("reply to ") != std::string::npos;
    }
    // Six polls make a baseline and five rises, so four alerts leave one to spare.
    EXPECT_GE(xrun_alerts, 4);
    EXPECT_EQ(replies, 2);
  }
  // This sequence leaves the alternate screen. The reader thread may pick it up a little later,
  // hence the wait.
  EXPECT_TRUE(kel::test::wait_for([&] { return pty.output().find("\x1b[?1049l") != std::string::npos; }, 5s));
}

}  // namespace
