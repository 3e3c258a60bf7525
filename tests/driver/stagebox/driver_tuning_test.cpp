/*
 * Follows the tuning file from text to effect: parsing and range checks, the one-line summary, the
 * checks on the file itself, and the values arriving in a transport and a device. Bad input never
 * fails as a whole: a bad line leaves its setting as it was, and a refused file gives the defaults
 * plus a reason. The parser and formatter tests work on strings alone, while the file tests use a
 * temporary folder with real permissions, links and FIFOs. The last tests apply tunings twice to
 * one transport and start devices that read the file themselves.
 */
#include "driver/stagebox/driver_tuning.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "driver/stagebox/apply_driver_tuning.h"
#include "driver/stagebox/stagebox_device.h"
#include "platform/paths.h"
#include "tests/driver/stagebox/transport_test_support.h"
#include "tests/support/captured_log.h"
#include "tests/support/fake_cancellable_wait.h"
#include "tests/support/fake_host_clock.h"
#include "tests/support/fake_stagebox_transport.h"
#include "tests/support/temp_dir.h"

namespace {

using kel::driver::DriverTuning;
using kel::driver::format_driver_tuning;
using kel::driver::parse_driver_tuning;
using kel::driver::read_driver_tuning;
using kel::test::TempDir;

// Each case compares the whole struct with the defaults plus the stated change, so a line that
// touches a second field by mistake fails as well. An empty change means the line must be ignored.
TEST(DriverTuning, EveryKeyIsReadWithinItsRangeAndLeftAloneOutsideIt) {
  struct Case {
    const char* text;
    std::function<void(DriverTuning&)> change;  // what the text changes from the defaults
  };
  // Bounds are inclusive, and a value outside them is dropped, not clamped: fw_margin_half_quanta
  // takes 12 but ignores 13. Keys and mode words are case-sensitive, a leading plus is accepted,
  // and trailing characters spoil the number. The 20-digit MTU does not even fit in 64 bits. When
  // a key repeats, the last valid line wins, so 1000 then 2000 gives 2000, but 1000 then 100 stays
  // 1000. Both latency modes set latency_mode_given, which tells an explicit reserve from no line
  // at all.
  const std::vector<Case> cases = {
      {"fw_margin_half_quanta=1", [](DriverTuning& t) { t.fw_margin_half_quanta = 1; }},
      {"fw_margin_half_quanta=12", [](DriverTuning& t) { t.fw_margin_half_quanta = 12; }},
      {"fw_margin_half_quanta=13", [](DriverTuning&) {}},
      {"fw_margin_half_quanta=0", [](DriverTuning&) {}},
      {"latency_mode=low", [](DriverTuning& t) { t.latency_mode_low = 1, t.latency_mode_given = 1; }},
      {"latency_mode=reserve", [](DriverTuning& t) { t.latency_mode_low = 0, t.latency_mode_given = 1; }},
      {"latency_mode=LOW", [](DriverTuning&) {}},
      {"latency_mode=1", [](DriverTuning&) {}},
      {"mac_margin_growth_half_quanta=4", [](DriverTuning& t) { t.mac_margin_growth_half_quanta = 4; }},
      {"mac_margin_growth_half_quanta=5", [](DriverTuning&) {}},
      {"mac_margin_growth_half_quanta=0", [](DriverTuning&) {}},
      {"ring_gain_ppb_per_frame=1", [](DriverTuning& t) { t.ring_gain_ppb_per_frame = 1; }},
      {"ring_gain_ppb_per_frame=5000", [](DriverTuning& t) { t.ring_gain_ppb_per_frame = 5000; }},
      {"ring_gain_ppb_per_frame=0", [](DriverTuning&) {}},
      {"ring_gain_ppb_per_frame=5001", [](DriverTuning&) {}},
      {"ring_gain_ppb_per_frame=2.5", [](DriverTuning&) {}},
      {"ring_integral_ppb_per_frame_sec=0", [](DriverTuning& t) { t.ring_integral_ppb_per_frame_sec = 0; }},
      {"ring_integral_ppb_per_frame_sec=1000", [](DriverTuning& t) { t.ring_integral_ppb_per_frame_sec = 1000; }},
      {"ring_integral_ppb_per_frame_sec=-1", [](DriverTuning&) {}},
      {"ring_max_integral_ppb=25000", [](DriverTuning& t) { t.ring_max_integral_ppb = 25000; }},
      {"ring_max_integral_ppb=25001", [](DriverTuning&) {}},
      {"ring_max_correction_ppb=100", [](DriverTuning& t) { t.ring_max_correction_ppb = 100; }},
      {"ring_max_correction_ppb=99", [](DriverTuning&) {}},
      {"ring_max_correction_ppb=25001", [](DriverTuning&) {}},
      {"trim_headroom_frames=0", [](DriverTuning& t) { t.trim_headroom_frames = 0; }},
      {"trim_headroom_frames=128", [](DriverTuning& t) { t.trim_headroom_frames = 128; }},
      {"trim_headroom_frames=129", [](DriverTuning&) {}},
      {"rate_hold_percent=0", [](DriverTuning& t) { t.rate_hold_percent = 0; }},
      {"rate_hold_percent=50", [](DriverTuning& t) { t.rate_hold_percent = 50; }},
      {"rate_hold_percent=101", [](DriverTuning&) {}},
      {"rate_min_window_ms=60000", [](DriverTuning& t) { t.rate_min_window_ms = 60000; }},
      {"rate_min_window_ms=60001", [](DriverTuning&) {}},
      {"grow_only_below_ms=0", [](DriverTuning& t) { t.grow_only_below_ms = 0; }},
      {"grow_only_below_ms=100", [](DriverTuning& t) { t.grow_only_below_ms = 100; }},
      {"grow_only_below_ms=101", [](DriverTuning&) {}},
      {"mtu=576", [](DriverTuning& t) { t.mtu = 576; }},
      {"mtu=9000", [](DriverTuning& t) { t.mtu = 9000; }},
      {"mtu=9001", [](DriverTuning&) {}},
      {"mtu=500", [](DriverTuning&) {}},
      // The shape of a line.
      {"  fw_margin_half_quanta \t=  4 ", [](DriverTuning& t) { t.fw_margin_half_quanta = 4; }},
      {"fw_margin_half_quanta=4x", [](DriverTuning&) {}},
      {"fw_margin_half_quanta=+4", [](DriverTuning& t) { t.fw_margin_half_quanta = 4; }},
      {"fw_margin_half_quanta=", [](DriverTuning&) {}},
      {"fw_margin_half_quanta 4", [](DriverTuning&) {}},
      {"FW_MARGIN_HALF_QUANTA=4", [](DriverTuning&) {}},
      {"#mtu=1000", [](DriverTuning&) {}},
      {"mtu=99999999999999999999", [](DriverTuning&) {}},
      {"mtu=1000=2", [](DriverTuning&) {}},
      {"mtu=1000\nmtu=2000", [](DriverTuning& t) { t.mtu = 2000; }},
      {"mtu=1000\nmtu=100", [](DriverTuning& t) { t.mtu = 1000; }},
      {"trim_headroom_frames=16\r\nlatency_mode=low\r\n",
       [](DriverTuning& t) { t.trim_headroom_frames = 16, t.latency_mode_low = 1, t.latency_mode_given = 1; }},
  };
  for (const Case& c : cases) {
    DriverTuning expected;
    c.change(expected);
    EXPECT_EQ(parse_driver_tuning(c.text), expected) << c.text;
  }
}

// The field can be set without the parser, so effective_mtu checks the range again. The limits are
// 576 and 9000, both included; 575, 9001 and the default value fall back to 1500.
TEST(DriverTuning, MtuOutsideItsRangeMeans1500) {
  DriverTuning t;
  EXPECT_EQ(t.effective_mtu(), 1500);
  t.mtu = 9000;
  EXPECT_EQ(t.effective_mtu(), 9000);
  t.mtu = 9001;
  EXPECT_EQ(t.effective_mtu(), 1500);
  t.mtu = 575;
  EXPECT_EQ(t.effective_mtu(), 1500);
}

// Space, tab and carriage return count as blanks, but a newline does not. Blanks inside the text
// are kept.
TEST(DriverTuning, BlanksAreTrimmedAtBothEnds) {
  EXPECT_EQ(kel::driver::trim_blanks(" \t a b \r"), "a b");
  EXPECT_EQ(kel::driver::trim_blanks("\r\r"), "");
  EXPECT_EQ(kel::driver::trim_blanks("\na\n"), "\na\n");
}

// fw_margin_half_quanta and grow_only_below_ms are printed even at their defaults; the other
// settings appear only when they differ.
TEST(DriverTuning, SummaryNamesWhatDiffersFromTheDefaults) {
  EXPECT_EQ(format_driver_tuning(DriverTuning{}), "fw_margin_half_quanta=0 grow_only_below_ms=4");
  EXPECT_EQ(format_driver_tuning(parse_driver_tuning("latency_mode=reserve\nrate_hold_percent=50")),
            "fw_margin_half_quanta=0 latency_mode=reserve rate_hold_percent=50 grow_only_below_ms=4");
  // Both values are out of range, 30000 above 25000 and 500 below 576, so the parser drops them
  // and the summary shows what is in force, not what was written.
  EXPECT_EQ(format_driver_tuning(parse_driver_tuning("ring_max_correction_ppb=30000\nmtu=500")),
            "fw_margin_half_quanta=0 grow_only_below_ms=4");
  // The formatter fixes the order of the output, whatever the order in the file, and shortens some
  // keys: ring_integral_ppb_per_frame_sec appears as ring_ki_ppb, for example. Anything that
  // searches the log for these names depends on this exact text.
  EXPECT_EQ(format_driver_tuning(parse_driver_tuning("fw_margin_half_quanta=3\n"
                                                     "latency_mode=low\n"
                                                     "mac_margin_growth_half_quanta=2\n"
                                                     "ring_gain_ppb_per_frame=700\n"
                                                     "ring_integral_ppb_per_frame_sec=30\n"
                                                     "ring_max_integral_ppb=12000\n"
                                                     "ring_max_correction_ppb=18000\n"
                                                     "trim_headroom_frames=64\n"
                                                     "rate_hold_percent=75\n"
                                                     "rate_min_window_ms=2500\n"
                                                     "grow_only_below_ms=10\n"
                                                     "mtu=9000\n")),
            "fw_margin_half_quanta=3 latency_mode=low growth_half_quanta=2 ring_gain_ppb=700 ring_max_ppb=18000 "
            "rate_hold_percent=75 trim_headroom_frames=64 ring_ki_ppb=30 ring_max_int_ppb=12000 "
            "rate_min_window_ms=2500 mtu=9000 grow_only_below_ms=10");
  // The integral gain and its limit are printed as a pair. The file sets only the limit, yet
  // ring_ki_ppb appears too, with its default of 25.
  EXPECT_EQ(format_driver_tuning(parse_driver_tuning("ring_max_integral_ppb=0")),
            "fw_margin_half_quanta=0 ring_ki_ppb=25 ring_max_int_ppb=0 grow_only_below_ms=4");
}

TEST(DriverTuning, RegularFileIsReadAndAMissingOneGivesTheDefaultsQuietly) {
  TempDir dir;
  // Starts non-empty so that the check below proves the call clears it. A missing file is the
  // normal case and must give no reason.
  std::string refused = "x";
  EXPECT_EQ(read_driver_tuning(dir.file("missing"), &refused), DriverTuning{});
  EXPECT_EQ(refused, "");
  ASSERT_TRUE(kel::test::write_file(dir.file("tune"), "mtu=9000\ntrim_headroom_frames=0\n"));
  const DriverTuning t = read_driver_tuning(dir.file("tune"), &refused);
  EXPECT_EQ(t.mtu, 9000u);
  EXPECT_EQ(t.trim_headroom_frames, 0u);
  EXPECT_EQ(refused, "");
  EXPECT_EQ(kel::driver::driver_tuning_path(), kel::platform::paths::tmp_file("kel_driver_tune.conf"));
}

// The reasons matter as much as the values here: the oversized file holds only newlines, which
// would parse to the defaults anyway, so only the text in refused shows that it was turned away.
TEST(DriverTuning, FifoSymlinkFolderAndOversizedFileAreRefusedWithoutBlocking) {
  TempDir dir;
  ASSERT_TRUE(kel::test::write_file(dir.file("target"), "mtu=9000\n"));
  ASSERT_EQ(::mkfifo(dir.file("fifo").c_str(), 0600), 0);
  // The target is a valid file with mtu=9000. Getting the defaults back shows that the link was
  // not followed.
  ASSERT_EQ(::symlink(dir.file("target").c_str(), dir.file("link").c_str()), 0);
  ASSERT_EQ(::mkdir(dir.file("folder").c_str(), 0700), 0);
  ASSERT_TRUE(kel::test::write_file(dir.file("big"), std::string(kel::driver::kDriverTuningMaxBytes + 1, '\n')));
  // The first line is 9 bytes long, so 9 + (65536 - 9) newlines fill the file to exactly the
  // limit, one byte less than the refused file above.
  ASSERT_TRUE(kel::test::write_file(dir.file("limit"),
                                    "mtu=9000\n" + std::string(kel::driver::kDriverTuningMaxBytes - 9, '\n')));
  struct Case {
    const char* name;
    const char* why;
  };
  const std::vector<Case> cases = {{"fifo", "not a regular file"},
                                   {"link", "a symbolic link"},
                                   {"folder", "not a regular file"},
                                   {"big", "larger than 65536 bytes"}};
  for (const Case& c : cases) {
    std::string refused;
    // Opening a FIFO for reading normally waits until a writer appears, and there is none here.
    // The one-second bound checks that the read returns promptly for each kind of file.
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(read_driver_tuning(dir.file(c.name), &refused), DriverTuning{}) << c.name;
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(1)) << c.name;
    EXPECT_EQ(refused, c.why) << c.name;
  }
  std::string refused;
  EXPECT_EQ(read_driver_tuning(dir.file("limit"), &refused).mtu, 9000u) << "exactly 64 KiB is still read";
  EXPECT_EQ(refused, "");
}

// The contents are the same in each case, so only the mode or the owner decides. An MTU of 9000
// means the file was read, and 0, the default, means it was refused.
TEST(DriverTuning, FilesOfAnotherUserOrWritableByOthersAreRefused) {
  TempDir dir;
  struct Case {
    const char* name;
    mode_t mode;
    bool other_owner;
    const char* why;  // empty: read
  };
  for (const Case c : {Case{"own", 0644, false, ""}, Case{"world_writable", 0666, false, "writable by group or others"},
                       Case{"group_writable", 0664, false, "writable by group or others"},
                       Case{"other_owner", 0644, true, "owned by uid "}}) {
    const std::string path = dir.file(c.name);
    ASSERT_TRUE(kel::test::write_file(path, "mtu=9000\n"));
    // The mode is set explicitly because the umask can remove write bits when a file is created,
    // and then the 0666 and 0664 cases would not test what they say.
    ASSERT_EQ(::chmod(path.c_str(), c.mode), 0);
    if (c.other_owner) {
      // The uid has to differ from the effective one of the test process. Root takes a fixed
      // number, and any other user takes the next uid.
      const uid_t other = ::geteuid() == 0 ? 12345 : ::geteuid() + 1;
      if (::chown(path.c_str(), other, other) != 0) continue;  // only root can give a file away
    }
    std::string refused;
    const DriverTuning t = read_driver_tuning(path, &refused);
    EXPECT_EQ(t.mtu, *c.why ? 0u : 9000u) << c.name;
    // This is a prefix test, because the owner's reason goes on with a uid that varies. An empty
    // prefix matches any text, so the next line checks separately that a reason is given exactly
    // when one is expected.
    EXPECT_EQ(refused.rfind(c.why, 0), 0u) << c.name << ": " << refused;
    EXPECT_EQ(refused.empty(), *c.why == 0) << c.name;
  }
}

// One tuning is spread over three places: the transport's settings, its playout tuning and the
// rate tracker of its receiver. Each value differs from the default so that a setting that is not
// passed on shows up.
TEST(DriverTuning, ValuesGoToTheTransportItsClockCorrectionAndItsPlayout) {
  kel::test::ManualRig rig;
  auto t = rig.make();
  kel::driver::apply_driver_tuning(*t, parse_driver_tuning("fw_margin_half_quanta=5\n"
                                                             "latency_mode=low\n"
                                                             "mac_margin_growth_half_quanta=3\n"
                                                             "ring_gain_ppb_per_frame=800\n"
                                                             "ring_integral_ppb_per_frame_sec=40\n"
                                                             "ring_max_integral_ppb=9000\n"
                                                             "ring_max_correction_ppb=12000\n"
                                                             "trim_headroom_frames=48\n"
                                                             "rate_hold_percent=50\n"
                                                             "rate_min_window_ms=3000\n"
                                                             "grow_only_below_ms=7\n"
                                                             "mtu=9000\n"));
  // A reference into the transport, not a copy, so the checks after the later apply calls see the
  // new values through it.
  const kel::driver::PlayoutTuning& p = t->playout().tuning();
  EXPECT_EQ(p.fw_margin_half_quanta(), 5u);
  // This holds 1 for low and 0 for reserve. file_mode() tells whether the file gave a mode at all,
  // and turns false below once a tuning without one is applied.
  EXPECT_EQ(t->settings().latency_mode_file, 1);
  EXPECT_TRUE(p.file_mode());
  EXPECT_EQ(p.selected_pair(), (kel::driver::MarginPair{3, 6}));
  EXPECT_EQ(p.growth_half_quanta(), 3u);
  EXPECT_EQ(t->settings().ring_gain_ppb, 800.0);
  EXPECT_EQ(p.ring_integral_ppb_per_frame_sec(), 40.0);
  EXPECT_EQ(p.ring_max_integral_ppb(), 9000.0);
  EXPECT_EQ(t->settings().ring_max_ppb, 12000.0);
  EXPECT_EQ(p.trim_headroom_frames(), 48u);
  // The file gives a percentage and the setting is a fraction, so 50 becomes 0.5. The default ends
  // up as 1.0.
  EXPECT_EQ(t->settings().rate_hold, 0.5);
  EXPECT_EQ(t->receiver().rate_tracker().window_ms(), 3000u);
  EXPECT_EQ(p.grow_only_below_ms(), 7u);
  EXPECT_EQ(t->settings().mtu, 9000);

  // The next IO start without the mode: the box's pair again, the file's pair kept; MTU 0 is 1500.
  kel::driver::apply_driver_tuning(*t, parse_driver_tuning("latency_mode=reserve"));
  // Reserve selects the margins 4 and 6 where low selected 3 and 6.
  EXPECT_EQ(p.selected_pair(), (kel::driver::MarginPair{4, 6}));
  EXPECT_EQ(t->settings().latency_mode_file, 0);
  // Applying the defaults has to undo the earlier tuning on the same transport, not just skip what
  // the file leaves out. Otherwise a deleted line would keep its effect into the next IO start.
  kel::driver::apply_driver_tuning(*t, DriverTuning{});
  EXPECT_FALSE(p.file_mode());
  EXPECT_EQ(p.margin_pair(kel::driver::PlayoutTuning::kFilePair), (kel::driver::MarginPair{4, 6}));
  EXPECT_EQ(t->settings().rate_hold, 1.0);
  EXPECT_EQ(t->settings().mtu, 1500);
}

// A device whose IO start reads the tuning file at path.
struct TunedDevice {
  // The log, clock and wait are declared before the device, which is given pointers to them.
  // Members are destroyed in reverse order, so the device goes first and never outlives what it
  // points to.
  kel::test::CapturedLog log;
  kel::test::FakeHostClock host_clock;
  kel::test::FakeCancellableWait stop_wait;
  std::unique_ptr<kel::driver::StageboxDevice> device;
  explicit TunedDevice(const std::string& path) {
    kel::driver::StageboxDeviceCollaborators c;
    c.host_clock = &host_clock;
    c.stop_wait = &stop_wait;
    c.log = &log.log();
    // The device gets its own path here, so the test does not depend on a tuning file at the
    // default location.
    c.tuning_path = path;
    device = std::make_unique<kel::driver::StageboxDevice>(0, kel::driver::StageboxObjectIds::for_slot(0),
                                                           std::make_unique<kel::test::FakeStageboxTransport>(),
                                                           std::move(c));
  }
};

// A tuning file must never keep IO from starting: start_client returns 0 for the good file and for
// the refused one. The Russian log texts say "measurement settings" for the summary and "tuning
// file skipped, default values" for the refusal.
TEST(DriverTuning, IoStartLogsTheSummaryAndOneLineForARefusedFile) {
  TempDir dir;
  ASSERT_TRUE(kel::test::write_file(dir.file("tune"), "rate_hold_percent=50\n"));
  {
    // The inner block ends this device and its log before the second one is built, so the counts
    // below cover the FIFO case alone.
    TunedDevice d(dir.file("tune"));
    ASSERT_EQ(d.device->start_client(1), 0);
    EXPECT_TRUE(d.log.has("Stagebox#0 настройки замера: fw_margin_half_quanta=0 rate_hold_percent=50 "
                          "grow_only_below_ms=4"));
  }
  ASSERT_EQ(::mkfifo(dir.file("fifo").c_str(), 0600), 0);
  TunedDevice d(dir.file("fifo"));
  ASSERT_EQ(d.device->start_client(1), 0);
  // Counted rather than just searched for, since the refusal must be logged once per start, with
  // the path and the same reason text that read_driver_tuning gives.
  EXPECT_EQ(d.log.count("Stagebox#0: файл настройки " + dir.file("fifo") +
                        " пропущен (not a regular file) — значения по умолчанию"),
            1u);
  // The summary still follows a refusal and shows the defaults, so the log tells which values are
  // in force either way.
  EXPECT_TRUE(d.log.has("Stagebox#0 настройки замера: fw_margin_half_quanta=0 grow_only_below_ms=4"));
}

}  // namespace
