// The driver status document against live sources: kel-hal-host runs the built plug-in (its first
// stagebox device, or its main device with the IPC port) and kel-box-emu runs in the peer namespace
// (10.77.0.2) with its HTTP service, found through a discovered-box list naming it.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <string>
#include <thread>

#include "observation/driver_status_document.h"
#include "tests/support/child_process.h"
#include "tests/support/peer_namespace.h"
#include "tests/support/temp_dir.h"
#include "tests/support/wait_for.h"

namespace {

using namespace std::chrono_literals;

// The box is started under this name, listed under it and expected back as node_id, so one
// constant serves all three places.
constexpr const char* kStatusBoxName = "box-status";
constexpr const char* kStatusBoxAddress = "10.77.0.2";

// Gives a child process the page and log paths inside the test's own folder. The file names must
// match those in the fixture's shm_ and log_ settings, because the document is built in the test
// process and finds the child's page only through the same path. KEL_HAL_CLIENTS_SOCKET is dropped
// and not set again, so a child gets that variable only when its test adds it.
kel::test::ChildSetup status_tool_setup(const kel::test::TempDir& dir) {
  kel::test::ChildSetup s;
  s.extra_env = {"KEL_DRIVER_SHM_PATH=" + dir.file("telemetry.shm"), "KEL_DRIVER_LOG_FILE=" + dir.file("driver.log")};
  // The test's own settings of these are dropped so the child's values are the only ones.
  s.dropped_env = {"KEL_PLUGIN_PATH", "KEL_DRIVER_SHM_PATH", "KEL_DRIVER_LOG_FILE", "KEL_HAL_CLIENTS_SOCKET"};
  s.stdin_from_null = true;
  return s;
}

// The system's sources, with the box list naming the peer's box and the page and log of this test.
kel::driver::DriverStatusSources status_e2e_sources(bool with_box) {
  // Only the box list is replaced; the page, the IPC and the audio server's list stay the
  // defaults, which is what makes these tests end to end.
  kel::driver::DriverStatusSources s = kel::driver::default_driver_status_sources();
  // with_box is captured by value because the lambda is called long after this function has
  // returned.
  s.boxes = [with_box] {
    std::vector<kel::BeaconPeer> boxes;
    if (with_box) {
      kel::BeaconPeer p;
      p.name = kStatusBoxName;
      p.kind = 4;
      p.ip = kStatusBoxAddress;
      boxes.push_back(p);
    }
    return boxes;
  };
  return s;
}

// Parses with exceptions off, so broken JSON gives a discarded value and a failed check that shows
// the text. It has to be EXPECT: the ASSERT macros return without a value and cannot be used in a
// function that returns one.
nlohmann::json status_document(const kel::driver::DriverStatusSources& s) {
  const std::string text = kel::driver::build_driver_status_json(s);
  nlohmann::json j = nlohmann::json::parse(text, nullptr, false);
  EXPECT_FALSE(j.is_discarded()) << text;
  return j;
}

// Wraps the box's command so that it starts in the peer's namespace. The tests check that holder()
// is above 0 before they call this. The extra arguments follow the fixed ones.
std::vector<std::string> status_box_command(const kel::test::PeerNamespace& peer, std::vector<std::string> extra) {
  std::vector<std::string> args = {KEL_BUILD_DIR "/tools/kel-box-emu", "--name", kStatusBoxName, "--latency-mode",
                                   "low", "--quiet"};
  args.insert(args.end(), extra.begin(), extra.end());
  return kel::test::in_namespace(peer.holder(), args);
}

// The members are built in the order they are declared, so dir_ must stay first: the three
// settings below take their paths from it. They are in place before SetUp and before any child
// starts.
class DriverStatusEndToEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    // A skip in SetUp also keeps the test body from running, so no child process is started
    // outside the test namespace.
    if (!kel::test::in_test_namespace()) GTEST_SKIP() << "only inside tests/netns-run";
  }
  kel::test::TempDir dir_;
  kel::test::ScopedEnv shm_{"KEL_DRIVER_SHM_PATH", dir_.file("telemetry.shm").c_str()};
  kel::test::ScopedEnv log_{"KEL_DRIVER_LOG_FILE", dir_.file("driver.log").c_str()};
  kel::test::ScopedEnv hal_{"KEL_HAL_CLIENTS_SOCKET", dir_.file("hal.sock").c_str()};
};

// With no child started the document must still be complete and report ok. The rate of 48000 and
// the buffer of 64 are fallbacks here, so those two values alone do not show that a driver runs;
// only "online" does. The unknown latency is null and not 0, which would read as a real figure.
TEST_F(DriverStatusEndToEnd, NothingRunningGivesEveryFallback) {
  const nlohmann::json j = status_document(status_e2e_sources(false));
  EXPECT_EQ(j["ok"], true);
  EXPECT_EQ(j["host"]["os"], "Linux");
  EXPECT_EQ(j["host"]["log_path"], dir_.file("driver.log"));
  EXPECT_EQ(j["host"]["active_client"], "None / Idle");
  EXPECT_EQ(j["driver"]["online"], false);
  EXPECT_EQ(j["driver"]["sample_rate"], 48000);
  EXPECT_EQ(j["driver"]["buffer_size"], 64);
  EXPECT_EQ(j["stagebox"]["online"], false);
  EXPECT_EQ(j["stagebox"]["ip"], "");
  EXPECT_EQ(j["stagebox"]["stability_rating"], "Offline");
  EXPECT_TRUE(j["stagebox"]["model_rtl_ms"].is_null());
}

// Runs both ends, the box in the peer namespace and the host in this one, and polls the document
// until both are online and packets have come back.
TEST_F(DriverStatusEndToEnd, StageboxDeviceOnThePageAndTheBoxOnItsHttpService) {
  kel::test::PeerNamespace peer;
  ASSERT_GT(peer.holder(), 0) << "no peer namespace";
  kel::test::ChildProcess box(status_box_command(peer, {}), dir_.file("box.out"), dir_.file("box.err"),
                              status_tool_setup(dir_));
  ASSERT_TRUE(box.started());
  kel::test::ChildProcess host({KEL_BUILD_DIR "/tools/kel-hal-host", "--plugin", KEL_BUILD_DIR "/driver/KelvaneAudio.so",
                                "--buffer", "64", "--duration", "8", "--quiet", "--no-realtime"},
                               dir_.file("host.out"), dir_.file("host.err"), status_tool_setup(dir_));
  ASSERT_TRUE(host.started());

  const auto sources = status_e2e_sources(true);
  // Declared outside the lambda so that the checks below read the very document that ended the
  // wait, and a failed wait can still print the last one.
  nlohmann::json j;
  const bool live = kel::test::wait_for(
      [&] {
        j = status_document(sources);
        // The order of the terms matters: rx_packets is converted to a number only once both sides
        // are online, and converting a null would throw. Asking for more than 0 packets means that
        // the return stream has arrived as well.
        return j["driver"]["online"] == true && j["stagebox"]["online"] == true &&
               j["driver"]["rx_packets"].get<uint64_t>() > 0;
      },
      15s, 100ms);
  ASSERT_TRUE(live) << j.dump() << "\n" << kel::test::read_file(dir_.file("host.err"))
                    << kel::test::read_file(dir_.file("box.err"));
  EXPECT_EQ(j["driver"]["sample_rate"], 48000);
  EXPECT_EQ(j["driver"]["buffer_size"], 64);
  EXPECT_EQ(j["driver"]["channels"], 18) << j.dump();
  EXPECT_EQ(j["stagebox"]["ip"], kStatusBoxAddress);
  EXPECT_EQ(j["stagebox"]["node_id"], kStatusBoxName);
  EXPECT_EQ(j["stagebox"]["audio_device"], "hw:UltraLiteMk3,0");
  EXPECT_EQ(j["stagebox"]["channels_in"], 18);
  EXPECT_EQ(j["stagebox"]["channels_out"], 14);
  EXPECT_EQ(j["stagebox"]["capture_fps"], 750);
  EXPECT_EQ(j["stagebox"]["alsa_open"], true);
  EXPECT_EQ(j["stagebox"]["cpu_temp_c"], 45.5);
  EXPECT_EQ(j["stagebox"]["latency_mode"], "low");
  EXPECT_EQ(j["stagebox"]["hardware_suitable"], true);
  EXPECT_EQ(j["stagebox"]["stability_rating"], "Verified (100% Stable)");
  EXPECT_EQ(j["stagebox"]["model_rtl_known"], true);
  // The model's 501 frames at 48 kHz: 501 / 48 = 10.4375 ms. That is 167/16, which a double holds
  // exactly, so a plain equality check can work.
  EXPECT_EQ(j["stagebox"]["model_rtl_ms"], 10.4375);
  host.terminate();
  host.wait(10s);
  box.terminate();
  box.wait(5s);
}

// No box is started or listed, so the driver's side alone has to turn online. The device has 80
// channels here, against 18 for the stagebox device in the test before.
TEST_F(DriverStatusEndToEnd, MainDeviceAnswersThroughTheIpcPort) {
  kel::test::ChildProcess host({KEL_BUILD_DIR "/tools/kel-hal-host", "--plugin", KEL_BUILD_DIR "/driver/KelvaneAudio.so",
                                "--main-device", "--duration", "6", "--quiet", "--no-realtime"},
                               dir_.file("host.out"), dir_.file("host.err"), status_tool_setup(dir_));
  ASSERT_TRUE(host.started());
  const auto sources = status_e2e_sources(false);
  nlohmann::json j;
  ASSERT_TRUE(kel::test::wait_for(
      [&] {
        j = status_document(sources);
        return j["driver"]["online"] == true;
      },
      10s, 50ms))
      << kel::test::read_file(dir_.file("host.err"));
  EXPECT_EQ(j["driver"]["sample_rate"], 48000);
  EXPECT_EQ(j["driver"]["channels"], 80);
  // The host is started without --buffer, so the test asks only for a size that is not zero.
  EXPECT_GT(j["driver"]["buffer_size"].get<uint32_t>(), 0u);
  EXPECT_EQ(j["driver"]["clock_source"], "PTP IEEE 1588");
  EXPECT_EQ(j["driver"]["device_name"], "KelvaneAudio Audio (Console Bus)");
  host.terminate();
  host.wait(10s);
}

TEST_F(DriverStatusEndToEnd, WithoutIpcOrPageTheAudioServersDeviceListAnswers) {
  // Only the dropped variables and the null stdin of the helper are kept. Assigning extra_env
  // replaces its whole list, so the log path has to be named again. The socket path equals the one
  // hal_ sets for the test process, so the host and the document use the same socket.
  kel::test::ChildSetup setup = status_tool_setup(dir_);
  // The host's page lies elsewhere, so only its device list can tell the driver runs.
  setup.extra_env = {"KEL_DRIVER_SHM_PATH=" + dir_.file("host-only.shm"), "KEL_DRIVER_LOG_FILE=" + dir_.file("driver.log"),
                     "KEL_HAL_CLIENTS_SOCKET=" + dir_.file("hal.sock")};
  kel::test::ChildProcess host({KEL_BUILD_DIR "/tools/kel-hal-host", "--plugin", KEL_BUILD_DIR "/driver/KelvaneAudio.so",
                                "--serve-clients", "--duration", "5", "--quiet", "--no-realtime"},
                               dir_.file("host.out"), dir_.file("host.err"), setup);
  ASSERT_TRUE(host.started());
  const auto sources = status_e2e_sources(false);
  nlohmann::json j;
  ASSERT_TRUE(kel::test::wait_for(
      [&] {
        j = status_document(sources);
        return j["driver"]["online"] == true;
      },
      10s, 50ms))
      << j.dump() << kel::test::read_file(dir_.file("host.err"));
  const std::string name = j["driver"]["device_name"];
  EXPECT_NE(name.find("Kelvane"), std::string::npos) << name;
  EXPECT_EQ(j["driver"]["sample_rate"], 48000);
  // The list may name either device. The clock text is checked only if the stagebox device is the
  // one named; the checks around it hold for both.
  if (name.find("Stagebox") != std::string::npos) {
    EXPECT_EQ(j["driver"]["clock_source"], "MOTU Hardware Clock (96 kHz Direct)") << j.dump();
  }
  EXPECT_GT(j["driver"]["channels"].get<uint32_t>(), 0u);
  host.terminate();
  host.wait(10s);
  // Once the host is gone its socket no longer answers and the test's own page path was never
  // written, so the document has to return to offline.
  EXPECT_TRUE(kel::test::wait_for([&] { return status_document(sources)["driver"]["online"] == false; }, 5s));
}

// The box accepts connections but leaves two paths unanswered. The path "/x" has no fault set, so
// the probe below can tell that the service is up before the timed part begins.
TEST_F(DriverStatusEndToEnd, SilentBoxKeepsTheReplyWithinItsTimeOuts) {
  kel::test::PeerNamespace peer;
  ASSERT_GT(peer.holder(), 0) << "no peer namespace";
  kel::test::ChildProcess box(
      status_box_command(peer, {"--http-fault", "/api/v1/telemetry=silent", "--http-fault", "/api/v1/health=silent"}),
      dir_.file("box.out"), dir_.file("box.err"), status_tool_setup(dir_));
  ASSERT_TRUE(box.started());
  // Wait until the box's port accepts connections.
  ASSERT_TRUE(kel::test::wait_for(
      [] { return kel::driver::status_box_get(kStatusBoxAddress, "/x", 150, 150, 100).has_value(); }, 10s, 100ms));
  const auto sources = status_e2e_sources(true);
  // Only one build of the document is timed. The waits listed below add up to 150 + 150 + 100 +
  // 100 + 200 = 700 ms, so the limit of 2500 ms leaves room for a slow machine and still lies
  // under a single 3 s hold.
  const auto begin = std::chrono::steady_clock::now();
  const nlohmann::json j = status_document(sources);
  const auto took = std::chrono::steady_clock::now() - begin;
  EXPECT_EQ(j["stagebox"]["online"], false);
  // The address comes from the box list and not from an HTTP reply, so it is filled in although
  // the box counts as offline.
  EXPECT_EQ(j["stagebox"]["ip"], kStatusBoxAddress);
  // 150 + 150 ms for the telemetry, 100 + 100 ms for the health check, and the IPC's 200 ms; the
  // silent box would hold a connection 3 s.
  EXPECT_LT(took, 2500ms);
  box.terminate();
  box.wait(5s);
}

}  // namespace
