// The measurement against a live rig: kel-hal-host runs the built plug-in, whose first stagebox
// device streams to kel-box-emu in the peer namespace (10.77.0.2); kel-mixer-emu serves its
// diagnostics on 127.0.0.1. The slow suite makes two real 30 s runs; the other cases run the job on
// an injected clock against the same rig, where the emulators' scripted counters step per request.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>

#include "panel/diagnostics/measurement.h"
#include "panel/diagnostics/measurement_sources.h"
#include "tests/panel/diagnostics/fake_measurement_clock.h"
#include "tests/support/busy_machine_retry.h"
#include "tests/support/child_process.h"
#include "tests/support/peer_namespace.h"
#include "tests/support/temp_dir.h"
#include "tests/support/wait_for.h"

namespace {

using namespace std::chrono_literals;
using namespace kel::driver::measure;

constexpr const char* kBoxName = "box-measure";
constexpr const char* kBoxAddress = "10.77.0.2";

class MeasurementRig {
 public:
  MeasurementRig(const kel::test::TempDir& dir, const kel::test::PeerNamespace& peer, std::vector<std::string> box_extra,
                 std::vector<std::string> mixer_extra, int host_seconds)
      : dir_(dir) {
    kel::test::ChildSetup setup;
    setup.extra_env = {"KEL_DRIVER_SHM_PATH=" + dir.file("telemetry.shm"),
                       "KEL_DRIVER_LOG_FILE=" + dir.file("driver.log")};
    setup.dropped_env = {"KEL_PLUGIN_PATH", "KEL_DRIVER_SHM_PATH", "KEL_DRIVER_LOG_FILE", "KEL_HAL_CLIENTS_SOCKET"};
    setup.stdin_from_null = true;
    // Both ends run under the real-time policy where the system allows it, so a loaded machine
    // does not turn scheduling delays into gaps.
    std::vector<std::string> box = {KEL_BUILD_DIR "/tools/kel-box-emu", "--name",          kBoxName,
                                    "--quiet",                            "--realtime",      "--json-out",
                                    dir.file("box.json"),                 "--json-interval-ms", "0"};
    box.insert(box.end(), box_extra.begin(), box_extra.end());
    box_ = std::make_unique<kel::test::ChildProcess>(kel::test::in_namespace(peer.holder(), box), dir.file("box.out"),
                                                     dir.file("box.err"), setup);
    std::vector<std::string> mixer = {KEL_BUILD_DIR "/tools/kel-mixer-emu", "--quiet"};
    mixer.insert(mixer.end(), mixer_extra.begin(), mixer_extra.end());
    mixer_ = std::make_unique<kel::test::ChildProcess>(mixer, dir.file("mixer.out"), dir.file("mixer.err"), setup);
    host_ = std::make_unique<kel::test::ChildProcess>(
        std::vector<std::string>{KEL_BUILD_DIR "/tools/kel-hal-host", "--plugin", KEL_BUILD_DIR "/driver/KelvaneAudio.so",
                                 "--buffer", "256", "--duration", std::to_string(host_seconds), "--quiet", "--json"},
        dir.file("host.out"), dir.file("host.err"), setup);
  }
  ~MeasurementRig() {
    for (auto* child : {host_.get(), mixer_.get(), box_.get()}) {
      child->terminate();
      child->wait(10s);
    }
  }
  bool started() const { return box_->started() && mixer_->started() && host_->started(); }

  // True once the box reports audio arriving from the plug-in.
  bool streaming() {
    return kel::test::wait_for(
        [] {
          const std::optional<std::string> t = fetch_box_telemetry(kBoxAddress);
          return t && parse_box_sample(*t, 0).counters[kPacketsReceived] > 100;
        },
        20s, 200ms);
  }

  MeasurementConfig config() const {
    PanelMeasurementHooks hooks;
    hooks.box_list = [] { return std::vector<BoxRef>{{kBoxAddress, kBoxName}}; };
    hooks.panel_state = [] { return std::string("{\"ok\":true}"); };
    hooks.driver_log_path = dir_.file("driver.log");
    hooks.report_dir = dir_.file("reports");
    return make_panel_measurement_config(hooks);
  }

  // Ends the host and the box and notes on attempt how late either was: their reports, written as
  // they exit, say whether the machine kept their deadlines.
  void note_lateness(kel::test::Attempt& attempt) {
    for (auto* child : {host_.get(), box_.get()}) {
      child->terminate();
      child->wait(10s);
    }
    const auto report = [this](const char* name) {
      return nlohmann::json::parse(kel::test::read_file(dir_.file(name)), nullptr, false);
    };
    kel::test::note_host_lateness(report("host.out"), attempt);
    kel::test::note_box_lateness(report("box.json"), attempt);
  }

  std::string logs() const {
    return kel::test::read_file(dir_.file("host.err")) + kel::test::read_file(dir_.file("box.err")) +
           kel::test::read_file(dir_.file("mixer.err"));
  }

 private:
  const kel::test::TempDir& dir_;
  std::unique_ptr<kel::test::ChildProcess> box_, mixer_, host_;
};

MeasurementStatus run_to_end(Measurement& job, int seconds, std::chrono::seconds limit) {
  std::string error;
  EXPECT_TRUE(job.start(seconds, &error)) << error;
  kel::test::wait_for([&] { return job.status().state >= kDone; }, limit, 100ms);
  return job.status();
}

// The report, which must also read as JSON to python's own parser.
nlohmann::json report_of(const MeasurementStatus& s) {
  kel::test::ChildSetup quiet;
  quiet.stdin_from_null = true;
  kel::test::ChildProcess check({"/usr/bin/python3", "-m", "json.tool", s.report_path}, "/dev/null", "/dev/null", quiet);
  EXPECT_EQ(check.wait(30s), 0) << s.report_path;
  const std::string text = kel::test::read_file(s.report_path);
  nlohmann::json j = nlohmann::json::parse(text, nullptr, false);
  EXPECT_FALSE(j.is_discarded()) << text.substr(0, 2000);
  return j;
}

// The job's own time is the fake clock's; each tick still takes a little real time, so audio flows
// between the box's answers.
MeasurementConfig on_injected_clock(MeasurementConfig c) {
  auto fetch = c.fetch_telemetry;
  c.fetch_telemetry = [fetch](const std::string& ip) {
    std::this_thread::sleep_for(30ms);
    return fetch(ip);
  };
  c.settle_ms = 0;
  return c;
}

class MeasurementLiveRig : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!kel::test::in_test_namespace()) GTEST_SKIP() << "only inside tests/netns-run";
    ASSERT_GT(peer_.holder(), 0) << "no peer namespace";
  }
  kel::test::TempDir dir_;
  kel::test::PeerNamespace peer_;
  kel::test::ScopedEnv shm_{"KEL_DRIVER_SHM_PATH", dir_.file("telemetry.shm").c_str()};
  kel::test::ScopedEnv log_{"KEL_DRIVER_LOG_FILE", dir_.file("driver.log").c_str()};
  kel::test::ScopedEnv hal_{"KEL_HAL_CLIENTS_SOCKET", dir_.file("hal.sock").c_str()};
};

TEST_F(MeasurementLiveRig, BoxXrunsAloneGiveBoxGaps) {
  MeasurementRig rig(dir_, peer_, {"--script-counter", "alsa_xruns:1"}, {}, 40);
  ASSERT_TRUE(rig.started());
  ASSERT_TRUE(rig.streaming()) << rig.logs();
  Measurement job(on_injected_clock(rig.config()), std::make_shared<kel::test::FakeMeasurementClock>(true));
  const MeasurementStatus s = run_to_end(job, 30, 60s);
  ASSERT_EQ(s.state, kDone) << rig.logs();
  EXPECT_EQ(s.verdict.code, "issues");
  EXPECT_EQ(s.verdict.box_gaps, 30u);  // one xrun per telemetry request after the first
  EXPECT_EQ(s.verdict.mixer_gaps, 0u);
  const nlohmann::json r = report_of(s);
  EXPECT_EQ(r["boxes"][0]["delta"]["alsa_xruns"], 30);
  EXPECT_EQ(r["extra"]["clock_anchors"].size(), 2u) << r["extra"].dump();
  EXPECT_TRUE(r["extra"]["mixer_server"]["reachable"] == true);
}

TEST_F(MeasurementLiveRig, MixerXrunsAloneGiveMixerGaps) {
  MeasurementRig rig(dir_, peer_, {}, {"--script-counter", "xruns:1"}, 40);
  ASSERT_TRUE(rig.started());
  ASSERT_TRUE(rig.streaming()) << rig.logs();
  Measurement job(on_injected_clock(rig.config()), std::make_shared<kel::test::FakeMeasurementClock>(true));
  const MeasurementStatus s = run_to_end(job, 30, 60s);
  ASSERT_EQ(s.state, kDone) << rig.logs();
  EXPECT_EQ(s.verdict.code, "issues");
  EXPECT_EQ(s.verdict.mixer_gaps, 1u);  // the ledger was asked once at the start and once at the end
  EXPECT_EQ(s.verdict.box_gaps, 0u);
}

TEST_F(MeasurementLiveRig, BoxRebootedMidRunIsNotClean) {
  // The box comes back half a second after the reboot with its counters from zero.
  MeasurementRig rig(dir_, peer_, {"--reboot-s", "0.5"}, {}, 40);
  ASSERT_TRUE(rig.started());
  ASSERT_TRUE(rig.streaming()) << rig.logs();
  MeasurementConfig c = on_injected_clock(rig.config());
  auto fetch = c.fetch_telemetry;
  auto ticks = std::make_shared<int>(0);
  bool rebooted = false;
  c.fetch_telemetry = [fetch, ticks, &rebooted](const std::string& ip) {
    if (++*ticks == 10) {
      const auto reply = default_peer_request()("POST", ip, 5106, "/api/v1/reboot?confirm=1&force=1", 1500, 65536);
      rebooted = reply && reply->status == 200;  // forced: the host streams to it
      // Wait until the box answers again (silent half a second, then a restart), so the ticks that
      // follow see its counters from zero.
      std::this_thread::sleep_for(600ms);
      for (int i = 0; i < 50 && !fetch(ip); ++i) std::this_thread::sleep_for(100ms);
    }
    return fetch(ip);
  };
  Measurement job(c, std::make_shared<kel::test::FakeMeasurementClock>(true));
  const MeasurementStatus s = run_to_end(job, 30, 60s);
  ASSERT_TRUE(rebooted) << "the box refused the reboot request\n" << rig.logs();
  ASSERT_EQ(s.state, kDone);
  EXPECT_NE(s.verdict.code, "clean");
  EXPECT_GT(s.verdict.box_gaps, 0u);
}

class MeasurementEndToEndSlow : public MeasurementLiveRig {};

TEST_F(MeasurementEndToEndSlow, ThirtySecondsCleanRun) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "real-time 30 s runs: judged in the release build";
#endif
  // On a shared, loaded machine the host's own scheduling can make a real underrun now and then,
  // which the verdict rightly reports: such a run is made again on a fresh rig, but only when the
  // host or the box shows that it missed its deadlines.
  kel::test::retry_on_busy_machine(3, [&](kel::test::Attempt& attempt) {
    MeasurementRig rig(dir_, peer_, {}, {}, 60);
    ASSERT_TRUE(rig.started());
    ASSERT_TRUE(rig.streaming()) << rig.logs();
    Measurement job(rig.config());
    const MeasurementStatus s = run_to_end(job, 30, 90s);
    rig.note_lateness(attempt);
    ASSERT_EQ(s.state, kDone) << rig.logs();
    EXPECT_EQ(s.verdict.code, "clean") << s.verdict.text << "\n" << report_of(s)["verdict"].dump();
    EXPECT_EQ(s.elapsed_s, 30);
    EXPECT_GE(s.samples, 28);
    const nlohmann::json r = report_of(s);
    EXPECT_EQ(r["kind"], "measurement");
    EXPECT_EQ(r["driver"]["log_found"], true);
    EXPECT_EQ(r["boxes"][0]["node"], kBoxName);
    EXPECT_FALSE(r["box_logs"][kBoxAddress].is_null());
  });
}

TEST_F(MeasurementEndToEndSlow, ThirtySecondsWithLossAndScriptedXruns) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "real-time 30 s runs: judged in the release build";
#endif
  MeasurementRig rig(dir_, peer_,
                     {"--drop-slices", "1", "--script-counter", "alsa_xruns:1@5", "--script-counter",
                      "packets_lost:1@5", "--script-counter", "osc_timeouts:1@5", "--http-fault",
                      "/api/v1/diag=notjson"},
                     {"--script-counter", "xruns:1@5"}, 60);
  ASSERT_TRUE(rig.started());
  ASSERT_TRUE(rig.streaming()) << rig.logs();
  Measurement job(rig.config());
  const MeasurementStatus s = run_to_end(job, 30, 90s);
  ASSERT_EQ(s.state, kDone) << rig.logs();
  EXPECT_EQ(s.verdict.code, "issues");
  EXPECT_GT(s.verdict.box_gaps, 0u);
  EXPECT_GT(s.verdict.network_gaps, 0u);
  EXPECT_GT(s.verdict.mixer_gaps, 0u);
  bool host_mixer_line = false;
  for (const std::string& d : s.verdict.details) host_mixer_line = host_mixer_line || d.rfind("микшер хоста: ", 0) == 0;
  EXPECT_TRUE(host_mixer_line);
  const nlohmann::json r = report_of(s);
  EXPECT_TRUE(r["extra"]["stagebox_diag"][kBoxAddress].is_string()) << r["extra"].dump();
}

}  // namespace
