#pragma once
// A stagebox device on a scripted-statistics transport (or on a given one), with its own log,
// clocks and telemetry page in a temporary folder that the test reads back.
#include <atomic>
#include <memory>
#include <string>
#include <utility>

#include "common/telemetry/driver_shm_channel.h"
#include "driver/stagebox/stagebox_device.h"
#include "tests/driver/stagebox/scripted_stats_transport.h"
#include "tests/support/captured_log.h"
#include "tests/support/fake_cancellable_wait.h"
#include "tests/support/fake_host_clock.h"
#include "tests/support/temp_dir.h"

namespace kel::test {

struct StatsDeviceRig {
  CapturedLog log;
  FakeHostClock host_clock;
  FakeCancellableWait stop_wait;
  TempDir dir;
  std::atomic<uint64_t> steady_ns{1'000'000'000};
  std::unique_ptr<kel::driver::DriverShmChannel> page;
  ScriptedStatsTransport* transport = nullptr;  // owned by the device; null when given another
  std::unique_ptr<kel::driver::StageboxDevice> device;

  // A device on a scripted transport.
  explicit StatsDeviceRig(size_t index = 0) {
    auto t = std::make_unique<ScriptedStatsTransport>();
    transport = t.get();
    build(index, std::move(t));
  }
  // A device on the given transport (null: none).
  StatsDeviceRig(size_t index, std::unique_ptr<kel::driver::IStageboxTransport> given) { build(index, std::move(given)); }

  std::string page_path() const { return dir.file("telemetry.shm"); }

  // The snapshot last published, read as the panel reads it.
  kel::driver::TelemetrySnapshot read_page() {
    kel::driver::DriverShmChannel reader(page_path(), false);
    kel::driver::TelemetryRead out;
    EXPECT_TRUE(reader.open());
    EXPECT_EQ(reader.read(out), kel::driver::TelemetryReadStatus::kOk);
    return out.snapshot;
  }

  // The lines written from the first one that starts with prefix on (all lines when none does).
  std::vector<std::string> lines_from(const std::string& prefix) {
    const std::vector<std::string> all = log.lines();
    for (size_t i = 0; i < all.size(); ++i)
      if (all[i].rfind(prefix, 0) == 0) return std::vector<std::string>(all.begin() + long(i), all.end());
    return {};
  }

 private:
  void build(size_t index, std::unique_ptr<kel::driver::IStageboxTransport> t) {
    page = std::make_unique<kel::driver::DriverShmChannel>(page_path(), true);
    EXPECT_TRUE(page->open());
    kel::driver::StageboxDeviceCollaborators c;
    c.make_transport = [](const std::string&, uint16_t, uint16_t) {
      return std::unique_ptr<kel::driver::IStageboxTransport>();
    };
    c.host_clock = &host_clock;
    c.steady_ns = [this] { return steady_ns.load(); };
    c.stop_wait = &stop_wait;
    c.log = &log.log();
    c.telemetry = page.get();
    device = std::make_unique<kel::driver::StageboxDevice>(index, kel::driver::StageboxObjectIds::for_slot(uint32_t(index)),
                                                           std::move(t), std::move(c));
  }
};

}  // namespace kel::test
