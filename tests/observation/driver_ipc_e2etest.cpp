// The panel's driver IPC exchange against the real port: kel-hal-host runs the built plug-in's
// main device, whose network bridge serves 127.0.0.1:5105 while it runs.
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "observation/driver_ipc_client.h"
#include "observation/flat_json_scanner.h"
#include "tests/support/child_process.h"
#include "tests/support/temp_dir.h"
#include "tests/support/wait_for.h"

namespace {

using namespace std::chrono_literals;

// The port number is fixed, so outside the test namespace some other listener could answer on it
// and spoil both the silence checks and the reply checks.
TEST(DriverIpcEndToEnd, TelemetryReplyOfTheRunningBridgeReadsThroughTheScanners) {
  if (!kel::test::in_test_namespace()) GTEST_SKIP() << "only inside tests/netns-run";
  kel::test::TempDir dir;
  EXPECT_EQ(kel::driver::fetch_driver_ipc_telemetry(), "") << "nothing may answer before the host runs";

  kel::test::ChildSetup setup;
  // The shared memory file and the log both go into this run's temporary folder, so nothing from
  // another driver instance is read or overwritten.
  setup.extra_env = {"KEL_DRIVER_SHM_PATH=" + dir.file("telemetry.shm"), "KEL_DRIVER_LOG_FILE=" + dir.file("driver.log")};
  // The library under test is given by --plugin, so an inherited plug-in path is kept out of the
  // host's environment.
  setup.dropped_env = {"KEL_PLUGIN_PATH"};
  setup.stdin_from_null = true;
  const std::string build = KEL_BUILD_DIR;
  kel::test::ChildProcess host({build + "/tools/kel-hal-host", "--plugin", build + "/driver/KelvaneAudio.so",
                                "--main-device", "--duration", "6", "--quiet", "--no-realtime"},
                               dir.file("host.out"), dir.file("host.err"), setup);
  ASSERT_TRUE(host.started());

  std::string reply;
  // The lambda stores what it fetched before testing it, so the reply that ends the wait is the
  // very text examined below. An empty string means no answer yet.
  const bool answered =
      kel::test::wait_for([&] { return !(reply = kel::driver::fetch_driver_ipc_telemetry()).empty(); }, 10s, 50ms);
  ASSERT_TRUE(answered) << kel::test::read_file(dir.file("host.err"));

  // The whole object arrives in the one receive, on one line.
  EXPECT_EQ(reply.front(), '{') << reply;
  EXPECT_NE(reply.find("}}"), std::string::npos) << reply;
  EXPECT_LE(reply.size(), kel::driver::kDriverIpcMaxReply);
  // A newline is optional, but if there is one it has to be the last character; a newline anywhere
  // earlier means the object was spread over lines.
  const size_t newline = reply.find('\n');
  EXPECT_TRUE(newline == std::string::npos || newline == reply.size() - 1) << reply;
  EXPECT_EQ(kel::driver::json_scan_u64(reply, "channels", 0), 80u) << reply;
  EXPECT_GT(kel::driver::json_scan_u64(reply, "frames_per_packet", 0), 0u) << reply;
  EXPECT_EQ(kel::driver::json_scan_i64(reply, "server_port"), 6130) << reply;
  // These counters may rightly be 0 on a fresh start, so a fallback of 0 could not tell a missing
  // key from an idle one. 999999999 serves as the value that means the key was not read.
  for (const char* key : {"tx_packets", "rx_packets", "underruns", "overruns", "send_errors", "tx_peak", "push_peak",
                          "rate_points", "jitter_buffer_size", "timeline_steps", "worker_count"})
    EXPECT_NE(kel::driver::json_scan_u64(reply, key, 999999999), 999999999u) << key << " in " << reply;
  for (const char* key : {"ptp_synced", "domain_rate_usable", "server_active"}) {
    const std::string v = kel::driver::json_scan_raw(reply, key);
    EXPECT_TRUE(v == "true" || v == "false") << key << " in " << reply;
  }
  // Rates and drift depend on the running clock, so the test asks just that some text follows the
  // key.
  for (const char* key : {"domain_rate_ppb", "rate_raw_ppb", "rate_spread", "rate_jitter_ns", "ptp_drift_ms"})
    EXPECT_FALSE(kel::driver::json_scan_raw(reply, key).empty()) << key << " in " << reply;
  // The identifiers may be empty here, so the match stops at the opening quote of the value.
  EXPECT_NE(reply.find("\"active_master_id\":\""), std::string::npos) << reply;
  EXPECT_NE(reply.find("\"server_ip\":\""), std::string::npos) << reply;

  // The host must be gone before the port is polled again; the last wait then shows that the
  // bridge closed its socket with the process.
  host.terminate();
  host.wait(10s);
  EXPECT_TRUE(kel::test::wait_for([] { return kel::driver::fetch_driver_ipc_telemetry().empty(); }, 5s))
      << "the port still answers after the host ended";
}

}  // namespace
