// The main device started through kel-hal-host announces itself to kel-mixer-emu across the veth
// link: a status datagram when the bridge starts, one at least every 5 s, and the goodbye when it
// stops.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>
#include <vector>

#include "tests/tools/kel_bridge_rig.h"

namespace kel::bridgetest {
namespace {

struct StatusPoint {
  double t_s = 0;  // since kel-hal-host was started
  uint64_t count = 0;
  uint64_t goodbyes = 0;
};

TEST(BridgeStatusEndToEnd, StatusAtStartEveryFiveSecondsAndGoodbyeAtStop) {
  BridgeRig rig;
  if (!rig.ready()) GTEST_SKIP() << "needs tests/netns-run with a peer namespace";
  rig.start_mixer("mixer", kServerAddress, {});

  const auto start = Clock::now();
  rig.start_host({"--duration", "6.2"});
  // The mixer rewrites its report every 100 ms: follow its status count until the host is done.
  std::vector<StatusPoint> points;
  // Follows the report until the goodbye shows or the deadline passes.
  const auto follow = [&](Clock::time_point deadline) {
    while (Clock::now() < deadline) {
      const nlohmann::json r = rig.mixer_report("mixer");
      if (r.contains("bridge_status")) {
        StatusPoint p;
        p.t_s = std::chrono::duration<double>(Clock::now() - start).count();
        p.count = r["bridge_status"]["count"].get<uint64_t>();
        p.goodbyes = r["bridge_status"]["goodbyes"].get<uint64_t>();
        points.push_back(p);
        if (p.goodbyes > 0) return;
      }
      std::this_thread::sleep_for(50ms);
    }
  };
  follow(start + 9s);
  const HostRun host = rig.finish_host();
  // On a loaded machine the host may end after the first deadline: its goodbye is then still on
  // its way to the mixer, which must not be stopped before it shows.
  if (points.empty() || points.back().goodbyes == 0) follow(Clock::now() + 3s);
  rig.stop_mixer("mixer");
  const nlohmann::json mixer = rig.finish_mixer("mixer");
  ASSERT_EQ(host.exit_code, 0) << host.err;
  ASSERT_TRUE(host.report["run"]["start_io"]["ok"].get<bool>());
  EXPECT_EQ(host.report["run"]["device"], 2);
  ASSERT_FALSE(points.empty());

  // The arrival times of the status datagrams, to within the 100 ms of the report.
  std::vector<double> arrivals;
  uint64_t seen = 0;
  for (const StatusPoint& p : points) {
    for (; seen < p.count; ++seen) arrivals.push_back(p.t_s);
  }
  ASSERT_GE(arrivals.size(), 3u) << "status datagrams: " << arrivals.size();
  // The first arrives right after StartIO (the tool starts and initializes the plug-in first).
  EXPECT_LT(arrivals.front(), 2.0);
  // Never more than 5 s (plus the report's 100 ms and scheduling) between two of them, so the
  // 6 s of IO carried at least one periodic datagram besides the first and the goodbye.
  for (size_t i = 1; i < arrivals.size(); ++i)
    EXPECT_LT(arrivals[i] - arrivals[i - 1], 5.4) << "between status " << i - 1 << " and " << i;
  EXPECT_GE(arrivals.back() - arrivals.front(), 5.0);

  const nlohmann::json& s = mixer["bridge_status"];
  EXPECT_EQ(s["goodbyes"], 1);
  EXPECT_EQ(s["flags"].get<int>() & 1, 1);  // the last one is the goodbye
  EXPECT_EQ(s["channel_count"], 64);
  EXPECT_EQ(s["receive_port"], 6131);
  EXPECT_EQ(mixer["bridge"], kBridgeEndpoint);
  EXPECT_EQ(mixer["received"]["malformed_status"], 0);
  EXPECT_EQ(mixer["received"]["malformed_audio"], 0);
  // Nothing came after the goodbye.
  EXPECT_EQ(s["count"].get<uint64_t>(), arrivals.size());
}

}  // namespace
}  // namespace kel::bridgetest
