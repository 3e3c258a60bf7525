/*
 * Checks how snapshots published to a shared-memory page become a time-stamped series in the
 * monitor, and how one snapshot is rendered as a status line. A writer channel and the monitor
 * share only a path in a temporary directory, so data passes between them through the page. Sample
 * times are arguments, so no test waits on a clock.
 */
#include "tools/kel-hal-host/telemetry_monitor.h"

#include <gtest/gtest.h>

#include "common/telemetry/driver_shm_channel.h"
#include "tests/support/temp_dir.h"

namespace kel::halhost {
namespace {

// Starts from blank, so fields not set here keep their blank values; the status line test relies
// on that for its "0 flush". Changing a value here means changing the expected text there.
kel::driver::TelemetrySnapshot published_snapshot() {
  kel::driver::TelemetrySnapshot s = kel::driver::TelemetrySnapshot::blank();
  s.io_active = 1;
  s.sample_rate = 48000;
  s.buffer_frames = 256;
  s.tx_packet_frames = 64;
  s.in_channels = 18;
  s.out_channels = 14;
  s.return_state = 1;
  s.tx_slices_sent = 3750;
  s.coverage_requested = 4700;
  s.rejected_datagrams = 2;
  s.underrun_rebases = 1;
  s.drift_trims = 3;
  s.drift_crossfades = 3;
  // With the 256-frame buffer this gives the expected input latency: (768 + 256) / 48000 s = 21.3
  // ms.
  s.ring_level_frames = 768.0;
  s.ring_setpoint_frames = 768;
  s.rate_raw_ppm = 200.25;
  s.rate_usable = 1;
  s.net_rtt_us = 120.0;
  kel::driver::TelemetrySnapshot::set_text(s.device_name, "Kelvane Audio Stagebox (MOTU UltraLite-mk3)");
  kel::driver::TelemetrySnapshot::set_text(s.stagebox_ip, "10.77.0.2");
  kel::driver::TelemetrySnapshot::set_text(s.card_name, "MOTU UltraLite-mk3");
  kel::driver::TelemetrySnapshot::set_text(s.latency_mode, "reserve");
  return s;
}

TEST(TelemetryMonitor, AMissingPageIsNoSampleAndSaysWhy) {
  kel::test::TempDir dir;
  TelemetryMonitor m(dir.file("absent.shm"));
  EXPECT_FALSE(m.sample(1.0));
  EXPECT_FALSE(m.have_sample());
  EXPECT_TRUE(m.samples().empty());
  EXPECT_EQ(m.failed_reads(), 1u);
  EXPECT_NE(m.last_problem().find("absent.shm"), std::string::npos) << m.last_problem();
}

TEST(TelemetryMonitor, PublishedSnapshotsJoinTheSeriesWithTheirTime) {
  kel::test::TempDir dir;
  const std::string path = dir.file("page.shm");
  kel::driver::DriverShmChannel writer(path, true);
  ASSERT_TRUE(writer.open());
  TelemetryMonitor m(path);
  EXPECT_FALSE(m.sample(0.5));  // created but never published
  ASSERT_TRUE(writer.publish(published_snapshot()));
  ASSERT_TRUE(m.sample(1.0));
  kel::driver::TelemetrySnapshot later = published_snapshot();
  later.tx_slices_sent = 7500;
  ASSERT_TRUE(writer.publish(later));
  ASSERT_TRUE(m.sample(2.0));
  // Two entries from three calls: the failed read at 0.5 left none behind.
  ASSERT_EQ(m.samples().size(), 2u);
  EXPECT_EQ(m.samples()[0].t_s, 1.0);
  EXPECT_EQ(m.samples()[0].snapshot.tx_slices_sent, 3750u);
  EXPECT_EQ(m.last().t_s, 2.0);
  EXPECT_EQ(m.last().snapshot.tx_slices_sent, 7500u);
  // Only growth is required, so the sequence may step by more than one per publish.
  EXPECT_GT(m.last().sequence, m.samples()[0].sequence);
  EXPECT_TRUE(m.last_problem().empty());
}

TEST(TelemetryMonitor, TheLineNamesDeviceBoxTrafficConcealmentLatencyAndClock) {
  const std::string line = TelemetryMonitor::line(published_snapshot());
  // Each fragment is searched for separately, so text between fragments and their order are not
  // pinned.
  for (const char* part :
       {"Kelvane Audio Stagebox (MOTU UltraLite-mk3) | box 10.77.0.2 \"MOTU UltraLite-mk3\" (reserve), outputs owner",
        "48000 Hz, buffer 256, packet 64, 18 in / 14 out |", "sent 3750 datagrams", "received 4700 datagrams (foreign 2",
        "1 rebases, 3 trims (3 crossfade, 0 flush)", "input latency 21.3 ms (ring 768.0/768 + buffer 256 frames)",
        "box clock +200.250 ppm (usable)", "rtt 0.12 ms"})
    EXPECT_NE(line.find(part), std::string::npos) << part << "\n" << line;
  EXPECT_STREQ(TelemetryMonitor::return_state_text(2), "denied");
  // A code without a name of its own must still yield text.
  EXPECT_STREQ(TelemetryMonitor::return_state_text(7), "unknown");
}

}  // namespace
}  // namespace kel::halhost
