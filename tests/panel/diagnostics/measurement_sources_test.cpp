/*
 * Checks the requests sent to the host mixer and the boxes, and the JSON text built from their
 * replies, without a network. The request tests fill a ScriptedPeers table, hand its fn() to the
 * code under test, then compare the returned text and the log of what was asked, time-out and size
 * cap included. The remaining tests need no peers: they check the host facts and the assembled
 * panel configuration.
 */
#include <gtest/gtest.h>

#include <map>

#include "panel/diagnostics/measurement_sources.h"
#include "panel/diagnostics/mixer_server_snapshot.h"

namespace {

using namespace kel::driver;
using namespace kel::driver::measure;

// Answers from a table keyed by "host path"; no reply for anything else. Records every request.
struct ScriptedPeers {
  // Method and port are not part of the key, so a wrong one shows only in asked.
  std::map<std::string, HttpReply> replies;
  std::vector<std::string> asked;
  // The returned function keeps a pointer to this object, which must therefore stay alive and in
  // place while the function is in use.
  PeerRequestFn fn() {
    return [this](std::string_view method, const std::string& host, uint16_t port, std::string_view path,
                  int32_t timeout_ms, size_t cap) -> std::optional<HttpReply> {
      asked.push_back(std::string(method) + " " + host + ":" + std::to_string(port) + std::string(path) + " " +
                      std::to_string(timeout_ms) + " " + std::to_string(cap));
      const auto it = replies.find(host + " " + std::string(path));
      if (it == replies.end()) return std::nullopt;
      return it->second;
    };
  }
};

TEST(MixerServerSnapshot, OnlyJsonRepliesCountAndTheRestAreNull) {
  ScriptedPeers peers;
  peers.replies["127.0.0.1 /api/v1/diag/snapshot"] = {200, "{\"box_rx_mono_ns\": 5}\n"};
  peers.replies["127.0.0.1 /api/v1/system/get-xrun-ledger"] = {200, "<html>"};
  peers.replies["127.0.0.1 /api/v1/system/get-clock-slip"] = {503, "{}"};
  // A bare 7 parses as JSON, yet pacing_status is expected to be null: parsing alone does not make
  // a reply count.
  peers.replies["127.0.0.1 /api/v1/system/get-pacing-status"] = {200, "7"};
  MixerSnapshotInputs in;
  in.port = 7000;
  in.request = peers.fn();
  in.steady_ns = [] { return uint64_t{123}; };
  in.wall_ms = [] { return int64_t{0}; };
  // The accepted body goes in verbatim; its trailing newline is why a comma stands alone on the
  // line after export_diagnostics.
  EXPECT_EQ(mixer_server_snapshot(in),
            "{\n  \"reachable\": true,\n  \"host\": \"127.0.0.1\",\n  \"port\": 7000,\n  \"captured_mono_ns\": 123,\n"
            "  \"captured_at_iso\": \"\",\n  \"dashboard\": null,\n  \"system_stats\": null,\n  \"diagnostics\": null,\n"
            "  \"export_diagnostics\": {\"box_rx_mono_ns\": 5}\n,\n  \"glitch_diagnostics\": null,\n"
            "  \"xrun_ledger\": null,\n  \"clock_slip\": null,\n  \"pacing_status\": null\n}\n");
  // One request per section, in output order: index 3 is export_diagnostics, which has twice the
  // cap of the two others checked.
  ASSERT_EQ(peers.asked.size(), 8u);
  EXPECT_EQ(peers.asked[0], "GET 127.0.0.1:7000/api/v1/system/get-dashboard-snapshot 250 65536");
  EXPECT_EQ(peers.asked[3], "GET 127.0.0.1:7000/api/v1/diag/snapshot 250 131072");
  EXPECT_EQ(peers.asked[7], "GET 127.0.0.1:7000/api/v1/system/get-pacing-status 250 65536");
  // The function already stored in in.request reads this same table, so clearing it silences every
  // peer.
  peers.replies.clear();
  EXPECT_EQ(mixer_server_snapshot(in), "");
}

TEST(MeasurementSources, BoxRequestsKeepOnlyStatus200Bodies) {
  ScriptedPeers peers;
  peers.replies["10.0.0.1 /api/v1/telemetry"] = {200, ""};
  // The status decides, not the body: this is valid JSON and is still dropped because of the 503.
  peers.replies["10.0.0.2 /api/v1/telemetry"] = {503, "{\"ok\":true}"};
  peers.replies["10.0.0.1 /api/v1/logs"] = {200, "line\n"};
  EXPECT_EQ(fetch_box_telemetry("10.0.0.1", peers.fn()), std::optional<std::string>(""));
  EXPECT_EQ(fetch_box_telemetry("10.0.0.2", peers.fn()), std::nullopt);
  EXPECT_EQ(fetch_box_logs("10.0.0.1", peers.fn()), std::optional<std::string>("line\n"));
  EXPECT_EQ(peers.asked[0], "GET 10.0.0.1:5106/api/v1/telemetry 1500 65536");
  // Index 2, because the refused telemetry request took index 1.
  EXPECT_EQ(peers.asked[2], "GET 10.0.0.1:5106/api/v1/logs 4000 4194304");
}

TEST(MeasurementSources, CollectionsKeyBodiesByAddressInOrder) {
  ScriptedPeers peers;
  peers.replies["10.0.0.2 /api/v1/mixer"] = {200, "{\"manager\":{}}"};
  peers.replies["10.0.0.1 /api/v1/mixer"] = {200, "[1,2]"};
  peers.replies["10.0.0.3 /api/v1/mixer"] = {200, ""};
  peers.replies["10.0.0.4 /api/v1/mixer"] = {200, "oops \"x\""};
  peers.replies["10.0.0.5 /api/v1/mixer"] = {404, "{}"};
  // The second address sorts before the first, so the expected text proves list order rather than
  // sorted order.
  const std::vector<BoxRef> boxes = {{"10.0.0.2", "b"}, {"10.0.0.1", "a"}, {"10.0.0.3", "c"},
                                     {"10.0.0.4", "d"}, {"10.0.0.5", "e"}};
  // A body that does not parse becomes an escaped string, which keeps the whole text valid JSON;
  // the 404 box gets no key.
  EXPECT_EQ(stagebox_mixer_snapshot(boxes, peers.fn()),
            "{\"10.0.0.2\":{\"manager\":{}},\"10.0.0.1\":[1,2],\"10.0.0.4\":\"oops \\\"x\\\"\"}");
  EXPECT_EQ(stagebox_diag_snapshot({}, peers.fn()), "{}");
  EXPECT_EQ(peers.asked[0], "GET 10.0.0.2:5106/api/v1/mixer 1500 65536");
  // No reply is scripted and the result is dropped, since only the recorded request matters here.
  stagebox_diag_snapshot({{"10.0.0.9", "z"}}, peers.fn());
  EXPECT_EQ(peers.asked.back(), "GET 10.0.0.9:5106/api/v1/diag 1500 131072");
}

TEST(MeasurementSources, HostFacts) {
  kel::platform::SystemInfo info;
  info.cpu_threads = 8;
  // Written with two decimals, so 1.234 becomes 1.23.
  info.load_average_1m = 1.234;
  EXPECT_EQ(host_info_json(info, true), "{\"os\":\"Linux\",\"cpu_threads\":8,\"load_avg_1m\":1.23}");
  EXPECT_EQ(host_info_json(info, false), "{\"os\":\"Linux\",\"cpu_threads\":8}");
}

TEST(MeasurementSources, PanelConfigurationHasTheFiveSnapshotsInOrder) {
  PanelMeasurementHooks hooks;
  hooks.report_dir = "/reports";
  const MeasurementConfig c = make_panel_measurement_config(hooks);
  std::vector<std::string> names;
  for (const SnapshotSource& s : c.snapshot_sources) names.push_back(s.name);
  EXPECT_EQ(names, (std::vector<std::string>{"driver_shm", "mixer_server", "stagebox_diag", "stagebox_mixer",
                                             "clock_anchors"}));
  EXPECT_EQ(c.poll_ms, 1000);
  EXPECT_EQ(c.settle_ms, 2500);
  EXPECT_EQ(c.driver_log_slice_max_bytes, 1048576u);
  EXPECT_EQ(c.box_log_max_bytes, 262144u);
  EXPECT_EQ(c.report_dir, "/reports");
}

}  // namespace
