/*
 * Runs whole HalHost sessions against a fake driver and a fake IO clock, without a real plug-in or
 * audio device. A test first sets fields on driver_ and options_, then calls run(), and finally
 * compares three views: the exit code, the RunReport, and the calls the fake recorded. The cases
 * cover the normal order of calls, refused starts, changes before and during IO, a vanishing
 * device, device selection and the JSON and text reports. The host tables are shared by the whole
 * process, so the fixture empties their queues before each test.
 */
#include "tools/kel-hal-host/hal_host.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "tests/tools/kel_hal_host_fake_driver.h"
#include "tests/tools/kel_hal_host_fake_io_clock.h"
#include "tools/kel-hal-host/report_json.h"
#include "tools/kel-hal-host/summary_printer.h"

namespace kel::halhost {
namespace {

using kel::platform::four_cc;
using test::FakeCall;
using test::FakeDriver;
using test::FakeIoClock;

class HalHostTest : public ::testing::Test {
 protected:
  // The defaults give a short, quiet run of 50 lockstep cycles. Tests that need IO to be still
  // running when something happens raise the cycle count.
  HalHostTest() : driver_(&clock_) {
    options_.plugin_path = "fake";
    options_.lockstep_cycles = 50;
    options_.realtime = false;
    options_.quiet = true;
    // The host object is shared, so notifications and configuration requests left by an earlier
    // test would otherwise show up in this test's report.
    host().take_notifications();
    host().take_config_requests();
  }

  // The HalHost lives only for this call, so set options_ before it; the results stay behind in
  // report_ and driver_.
  int run() {
    HalHost hal(options_, driver_.ref(), host(), clock_, nullptr, nullptr);
    return hal.run(&report_);
  }

  // Host tables outlive the plug-in that was given them, as in the tool.
  static HostInterface& host() {
    // Allocated once and deliberately never deleted, so the tables stay valid through static
    // destruction at process exit.
    static HostInterface* h = new HostInterface();
    return *h;
  }

  // The order of the session calls (IO cycle calls left out).
  std::vector<std::string> session_calls() const {
    // Calls whose code is not in this table are skipped, so a new kind of session call must be
    // added here before a test can see it.
    const std::pair<uint32_t, const char*> names[] = {{four_cc("Init"), "Init"}, {four_cc("AddC"), "AddC"},
                                                      {four_cc("Strt"), "Strt"}, {four_cc("Stop"), "Stop"},
                                                      {four_cc("RemC"), "RemC"}, {four_cc("Perf"), "Perf"}};
    std::vector<std::string> out;
    for (const FakeCall& c : driver_.calls()) {
      for (const auto& [code, name] : names)
        if (c.what == code) out.push_back(name);
    }
    return out;
  }

  // Must stay declared before driver_: members are built in declaration order and destroyed in
  // reverse, and the driver is handed this clock's address.
  FakeIoClock clock_;
  FakeDriver driver_;
  HostOptions options_;
  RunReport report_;
};

TEST_F(HalHostTest, LockstepSessionRunsEveryStepInTheServersOrder) {
  options_.client_bundle = "com.example.daw";
  options_.client_id = 42;
  EXPECT_EQ(run(), kExitOk);
  EXPECT_EQ(session_calls(), (std::vector<std::string>{"Init", "AddC", "Strt", "Stop", "RemC"}));
  EXPECT_EQ(report_.io.cycles, 50u);
  EXPECT_EQ(driver_.count(four_cc("DoIO"), kAudioServerPlugInIOOperationReadInput), 50u);
  EXPECT_EQ(driver_.client_pid, ::getpid());
  EXPECT_EQ(driver_.client_id, 42u);
  EXPECT_EQ(driver_.client_bundle, "com.example.daw");
  EXPECT_EQ(report_.device, FakeDriver::kDevice);
  EXPECT_EQ(report_.layout.input_channels, 2u);
  EXPECT_EQ(report_.layout.buffer_frames, 256u);
  EXPECT_TRUE(report_.errors.empty());
}

TEST_F(HalHostTest, RefusedStartIoEndsTheRunWithItsOwnExitCode) {
  driver_.start_status = kAudioHardwareNotRunningError;
  EXPECT_EQ(run(), kExitStartRefused);
  EXPECT_EQ(report_.exit_code, kExitStartRefused);
  // No Stop follows a refused start, but RemC still does, because the client had already been
  // added.
  EXPECT_EQ(session_calls(), (std::vector<std::string>{"Init", "AddC", "Strt", "RemC"}));
  EXPECT_EQ(driver_.count(four_cc("DoIO")), 0u);
  EXPECT_EQ(report_.start_status, kAudioHardwareNotRunningError);
  ASSERT_EQ(report_.errors.size(), 1u);
  // The status is a four-character code, and kAudioHardwareNotRunningError spells "stop", which is
  // the text both the error message and the JSON must show.
  EXPECT_NE(report_.errors[0].find("stop"), std::string::npos) << report_.errors[0];

  const nlohmann::json j = nlohmann::json::parse(run_report_json(report_));
  EXPECT_EQ(j["run"]["start_io"]["text"], "stop");
  EXPECT_EQ(j["run"]["start_io"]["ok"], false);
  EXPECT_EQ(j["io"]["cycles"], 0);
  EXPECT_EQ(j["exit_code"], kExitStartRefused);
}

TEST_F(HalHostTest, ToleratedStartFailureExitsCleanly) {
  driver_.start_status = kAudioHardwareNotRunningError;
  options_.allow_start_failure = true;
  EXPECT_EQ(run(), kExitOk);
  EXPECT_TRUE(report_.errors.empty());
  // The refusal is not lost when it is tolerated: it moves from the errors to the warnings.
  EXPECT_EQ(report_.warnings.size(), 1u);
}

TEST_F(HalHostTest, ConfigurationChangeStopsIoPerformsRereadsAndResumes) {
  driver_.request_change_at_cycle = 10;
  driver_.pending_rate = 96000;
  driver_.pending_inputs = 6;
  // The change is requested at cycle 10, so a long run leaves plenty of IO to resume once it has
  // been performed.
  options_.lockstep_cycles = 2000;
  EXPECT_EQ(run(), kExitOk) << (report_.errors.empty() ? "" : report_.errors[0]);
  EXPECT_EQ(driver_.count(four_cc("Perf")), 1u);
  EXPECT_EQ(driver_.io_calls_during_perform.load(), 0u);
  ASSERT_EQ(report_.config_changes.size(), 1u);
  const ConfigChangeRecord& c = report_.config_changes[0];
  EXPECT_TRUE(c.performed);
  EXPECT_TRUE(c.io_paused);
  EXPECT_EQ(c.device, FakeDriver::kDevice);
  EXPECT_EQ(c.action, 1u);
  EXPECT_EQ(c.before.sample_rate, 48000.0);
  EXPECT_EQ(c.before.input_channels, 2u);
  EXPECT_EQ(c.after.sample_rate, 96000.0);
  EXPECT_EQ(c.after.input_channels, 6u);
  EXPECT_EQ(report_.layout.input_channels, 6u);
  // Cycles add up across the pause: the threads before and after the change share one total of
  // 2000 and do not count 2000 each.
  EXPECT_EQ(report_.io.cycles, 2000u);
  EXPECT_EQ(report_.io.thread_starts, 2u);
  // After the change WillDo is asked again and IO runs on without a second StartIO.
  EXPECT_EQ(driver_.count(four_cc("Will"), kAudioServerPlugInIOOperationReadInput), 2u);
  EXPECT_EQ(driver_.count(four_cc("Strt")), 1u);
}

TEST_F(HalHostTest, NotificationsAreRecordedAndARateChangeIsFollowed) {
  driver_.notify_at_cycle = 5;
  options_.lockstep_cycles = 2000;
  EXPECT_EQ(run(), kExitOk);
  ASSERT_GE(report_.notifications_total, 1u);
  bool seen = false;
  for (const PropertyNotification& n : report_.notifications) {
    // Other notifications may arrive as well, so the test looks for one that carries exactly the
    // nominal sample rate address on the device and ignores the rest.
    if (n.object == FakeDriver::kDevice && n.addresses.size() == 1 &&
        n.addresses[0].mSelector == kAudioDevicePropertyNominalSampleRate)
      seen = true;
  }
  EXPECT_TRUE(seen);
  // The layout did not change, so IO was not restarted.
  EXPECT_TRUE(report_.config_changes.empty());
  EXPECT_EQ(report_.io.thread_starts, 1u);
}

// One row of the table: the channel counts the device begins with, and what it changes to before
// IO runs.
struct ChangeBeforeStart {
  const char* name;
  uint32_t inputs_before, outputs_before;
  uint32_t rate, inputs, outputs;  // what the device says at StartIO (0: unchanged)
};

class HalHostChangeBeforeStart : public HalHostTest, public ::testing::WithParamInterface<ChangeBeforeStart> {};

// Under ASan a host that kept its first buffers would be caught writing past them.
TEST_P(HalHostChangeBeforeStart, BuffersAreSizedForTheDeviceAsItIsAtStartIo) {
  const ChangeBeforeStart c = GetParam();
  driver_.inputs = c.inputs_before;
  driver_.outputs = c.outputs_before;
  driver_.rate_at_add_client = c.rate;
  driver_.inputs_at_add_client = c.inputs;
  driver_.outputs_at_add_client = c.outputs;
  driver_.input_value = 0.25f;
  EXPECT_EQ(run(), kExitOk) << (report_.errors.empty() ? "" : report_.errors[0]);
  // Zero in a row means unchanged, so the expectation falls back to the starting value:
  // channels_up expects 18 inputs, while the rate row keeps its 2 inputs and expects 96000 Hz.
  EXPECT_EQ(report_.layout.input_channels, c.inputs ? c.inputs : c.inputs_before);
  EXPECT_EQ(report_.layout.output_channels, c.outputs ? c.outputs : c.outputs_before);
  EXPECT_EQ(report_.layout.sample_rate, c.rate ? double(c.rate) : 48000.0);
  EXPECT_EQ(report_.io.cycles, 50u);
  // A change that lands before IO begins must be absorbed into the first start, with no restart of
  // the IO thread.
  EXPECT_EQ(report_.io.thread_starts, 1u);
}

// The mixed row moves inputs from 2 to 8 and outputs from 8 to 2, which catches a host that sizes
// both directions from one count. The name field becomes the test's suffix, so it must be unique
// and use only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Table, HalHostChangeBeforeStart,
                         ::testing::Values(ChangeBeforeStart{"channels_up", 2, 2, 0, 18, 18},
                                           ChangeBeforeStart{"channels_down", 18, 18, 0, 2, 2},
                                           ChangeBeforeStart{"inputs_up_outputs_down", 2, 8, 0, 8, 2},
                                           ChangeBeforeStart{"rate", 2, 2, 96000, 0, 0}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(HalHostTest, DeviceLeavingTheListEndsIoWithAnError) {
  driver_.remove_device_at_cycle = 3;
  // Far more cycles than the run should reach, so that it ends because the device vanished and not
  // because the count was complete.
  options_.lockstep_cycles = 1000000;
  EXPECT_EQ(run(), kExitIoFailed);
  // Stop is absent because the device is gone by then, yet the client is still removed.
  EXPECT_EQ(session_calls(), (std::vector<std::string>{"Init", "AddC", "Strt", "RemC"}));
  EXPECT_LT(report_.io.cycles, 1000000u);
  ASSERT_EQ(report_.errors.size(), 1u);
  EXPECT_NE(report_.errors[0].find("left the plug-in's device list"), std::string::npos);
}

TEST_F(HalHostTest, BufferOptionSetsTheDeviceBufferBeforeIo) {
  options_.buffer_frames = 64;
  EXPECT_EQ(run(), kExitOk);
  // Checked on both sides: the size the driver received, and the layout the host read back, which
  // is 256 frames in a run without this option.
  EXPECT_EQ(driver_.buffer_set_to, 64u);
  EXPECT_EQ(report_.layout.buffer_frames, 64u);
  EXPECT_GE(report_.notifications_total, 1u);
}

TEST_F(HalHostTest, RefusedBufferSizeEndsBeforeAnyClientIsAdded) {
  options_.buffer_frames = 8;
  EXPECT_EQ(run(), kExitDeviceFailed);
  // The buffer size is settled before AddC, so a refusal leaves no client to remove.
  EXPECT_EQ(session_calls(), (std::vector<std::string>{"Init"}));
}

TEST_F(HalHostTest, DeviceOutsideThePluginsListIsRefused) {
  options_.device = 15;
  EXPECT_EQ(run(), kExitDeviceFailed);
  EXPECT_EQ(session_calls(), (std::vector<std::string>{"Init"}));
}

TEST_F(HalHostTest, UnlistedDeviceRunsWhenAskedFor) {
  // With the device hidden from the list, naming its id alone is not enough; device_unlisted is
  // what lets the session go ahead, and it then follows the usual order of calls.
  driver_.device_listed.store(false);
  options_.device = FakeDriver::kDevice;
  options_.device_unlisted = true;
  EXPECT_EQ(run(), kExitOk) << (report_.errors.empty() ? "" : report_.errors[0]);
  EXPECT_EQ(session_calls(), (std::vector<std::string>{"Init", "AddC", "Strt", "Stop", "RemC"}));
  EXPECT_EQ(report_.device, FakeDriver::kDevice);
  EXPECT_EQ(report_.io.cycles, 50u);
}

TEST_F(HalHostTest, DescribeAtEndReadsTheDeviceAsItIsAfterIo) {
  driver_.request_change_at_cycle = 10;
  driver_.pending_inputs = 6;
  options_.lockstep_cycles = 200;
  options_.describe_at_end = true;
  EXPECT_EQ(run(), kExitOk) << (report_.errors.empty() ? "" : report_.errors[0]);
  ASSERT_TRUE(report_.final_device_read);
  EXPECT_EQ(report_.final_device.id, FakeDriver::kDevice);
  // Only the inputs were changed during IO, so the final description shows 6 inputs beside the
  // original 2 outputs. A description taken before IO would still show 2 inputs.
  EXPECT_EQ(report_.final_device.input_channels, 6u);
  EXPECT_EQ(report_.final_device.input_names.size(), 6u);
  EXPECT_EQ(report_.final_device.output_names.size(), 2u);

  const nlohmann::json j = nlohmann::json::parse(run_report_json(report_));
  EXPECT_EQ(j["final_device"]["name"], "Fake \"Device\"");
  EXPECT_EQ(j["final_device"]["input_channels"], 6);
  EXPECT_EQ(j["final_device"]["input_names"].size(), 6u);

  char* text = nullptr;
  size_t size = 0;
  // The stream writes into a growing heap buffer. The text pointer and size are dependable only
  // after a flush or fclose, so the stream is closed before the string is built, and the caller
  // frees the buffer.
  FILE* out = open_memstream(&text, &size);
  ASSERT_NE(out, nullptr);
  SummaryPrinter::print_final(report_, out, out);
  std::fclose(out);
  const std::string printed(text, size);
  std::free(text);
  EXPECT_NE(printed.find("device as read at the end:"), std::string::npos) << printed;
}

TEST_F(HalHostTest, WithoutDescribeAtEndTheReportHasNoFinalDevice) {
  EXPECT_EQ(run(), kExitOk);
  EXPECT_FALSE(report_.final_device_read);
  const nlohmann::json j = nlohmann::json::parse(run_report_json(report_));
  // The key reads as null when nothing was described, so a reader of the JSON can tell that apart
  // from a device with no channels.
  EXPECT_TRUE(j["final_device"].is_null());
}

TEST_F(HalHostTest, ListingReadsTheDevicesWithoutStartingIo) {
  options_.list = true;
  EXPECT_EQ(run(), kExitOk);
  // Listing needs Initialize to read the properties, but adds no client and starts no IO.
  EXPECT_EQ(session_calls(), (std::vector<std::string>{"Init"}));
  ASSERT_EQ(report_.devices.size(), 1u);
  const DeviceDescription& d = report_.devices[0];
  EXPECT_EQ(d.name, "Fake \"Device\"");
  EXPECT_EQ(d.input_channels, 2u);
  ASSERT_EQ(d.streams.size(), 2u);
  EXPECT_TRUE(d.streams[0].input);
  EXPECT_FALSE(d.streams[1].input);
  EXPECT_EQ(d.input_names.size(), 2u);

  const nlohmann::json j = nlohmann::json::parse(run_report_json(report_));
  // The quotes in the fake's name check the escaping: parsing the JSON must give back the same
  // text.
  EXPECT_EQ(j["devices"][0]["name"], "Fake \"Device\"");
  EXPECT_EQ(j["devices"][0]["streams"][1]["direction"], "output");
  EXPECT_EQ(j["mode"], "list");
}

TEST_F(HalHostTest, UnreadablePlayFileIsAUsageErrorBeforeInitialize) {
  options_.play_path = "/nonexistent/file.wav";
  EXPECT_EQ(run(), kExitUsage);
  // The empty list shows that the file is opened before the plug-in is initialized, so a mistyped
  // path never reaches the driver.
  EXPECT_TRUE(session_calls().empty());
}

}  // namespace
}  // namespace kel::halhost
