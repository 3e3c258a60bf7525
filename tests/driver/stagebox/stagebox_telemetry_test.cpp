// The telemetry publication of a stagebox device: what the snapshot holds after a streaming run,
// how it follows IO start and stop, and that a reader in another process never takes a torn one.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "common/build/build_stamp.h"
#include "driver/stagebox/stagebox_device.h"
#include "driver/stagebox/telemetry_device_name.h"
#include "driver/stagebox/transport_telemetry.h"
#include "platform/host_time.h"
#include "tests/driver/stagebox/stats_device_rig.h"
#include "tests/driver/stagebox/transport_test_support.h"
#include "tests/support/alloc_counter.h"
#include "tests/support/small_disk.h"

namespace kel::driver {
namespace {

using namespace test;

const uint32_t kTelemetryBox = ip(10, 0, 0, 9);
const uint32_t kTelemetryHost = ip(10, 0, 0, 2);


// A device streaming through a UDP transport on fake sockets, driven turn by turn.
struct StreamingRig {
  // Members are destroyed in reverse order, so the device and its transport go first and net,
  // whose fake sockets and clock drive them, goes last.
  ManualRig net = lan_rig();
  // Not owned: the device takes the transport over, so this pointer holds only as long as rig
  // does. It is taken before the move empties t.
  UdpStageboxTransport* transport = nullptr;
  std::unique_ptr<StatsDeviceRig> rig;

  StreamingRig() {
    auto t = net.make();
    transport = t.get();
    rig = std::make_unique<StatsDeviceRig>(0, std::move(t));
  }
  StageboxDevice& device() { return *rig->device; }
};

// The run is scripted so that most counters have one exact value. Where the number depends on the
// transport's pacing, the page is compared with the transport's own counters instead.
TEST(StageboxTelemetry, StreamingRunPublishesWhatTheDeviceAndTransportHold) {
  StreamingRig s;
  UdpStageboxTransport& t = *s.transport;
  ASSERT_EQ(s.device().start_client(1), kAudioHardwareNoError);
  ASSERT_TRUE(t.is_running());

  // These three datagrams are queued before the receiver's first turn, so they count as stale
  // audio and give stale_audio_discarded its 3. The audio that is to be played starts at index 3.
  for (uint32_t i = 0; i < 3; ++i) s.net.sockets->deliver(audio_bytes(i, 18, 16, 48000), kTelemetryBox);
  t.receiver().turn(false);  // the claim drains what was queued before it
  // The owner fields carry this transport's own uid and the host's address, so the status
  // describes a box held by this host.
  StageboxStatusContent status;
  status.data_port = 6138;
  status.owner_address = kTelemetryHost;
  status.owner_port = 6134;
  status.owner_state = 2;
  status.owner_uid = t.claims().host_uid();
  status.inputs = 18;
  status.outputs = 14;
  status.model = "UFX";
  status.card_name = "Fireface UFX II";
  s.net.sockets->deliver(status_bytes(status), kTelemetryBox);
  s.net.sockets->deliver(status_bytes(status), ip(10, 0, 0, 66));  // another host
  // The clock has to move before the echo is queued: the round trip is the time from request 1 to
  // its echo, and 3 ms gives the 3000.0 expected in net_rtt_us.
  s.net.clock->advance_ms(3);
  s.net.sockets->deliver(control_bytes(14, 1), kTelemetryBox);  // the echo of request 1, 3 ms later
  for (uint32_t i = 3; i < 40; ++i) s.net.sockets->deliver(audio_bytes(i, 18, 16, 48000, float(i) * 0.01f), kTelemetryBox);
  // Ten turns 1 ms apart let the receiver work through the status, the echo and the 37 audio
  // datagrams while its clock moves on.
  for (int i = 0; i < 10; ++i) {
    t.receiver().turn(false);
    s.net.clock->advance_ms(1);
  }

  std::vector<float> in(256 * 18);
  std::vector<float> out(256 * 14, 0.1f);
  // Sample times advance by one buffer a cycle, from 0 to 2816, so both directions see a
  // continuous stream. The sender gets its turn after each mix, before the next one is written.
  for (int cycle = 0; cycle < 12; ++cycle) {
    s.device().count_io_op();
    s.device().read_input(in.data(), 256, 256.0 * cycle);
    s.device().write_mix(out.data(), 256, 256.0 * cycle);
    t.sender().turn();
  }
  // The steady clock is set just before publishing, so mono_ns can be compared exactly. The wall
  // clock is the real one, so it gets only a lower bound, read beforehand.
  s.rig->steady_ns = 5'000'000'000;
  const int64_t wall_before_ms = platform::wall_ns() / 1'000'000;
  s.device().publish_telemetry(true);
  const TelemetrySnapshot p = s.rig->read_page();

  EXPECT_EQ(p.mono_ns, 5'000'000'000u);
  EXPECT_GE(int64_t(p.wall_ms), wall_before_ms);
  EXPECT_EQ(p.writer_pid, uint32_t(::getpid()));
  EXPECT_EQ(p.io_active, 1u);
  EXPECT_EQ(p.session_epoch, 1u);
  EXPECT_EQ(p.sample_rate, 48000u);
  EXPECT_EQ(p.buffer_frames, 256u);
  EXPECT_EQ(p.tx_packet_frames, 64u);
  EXPECT_EQ(p.in_channels, 18u);
  EXPECT_EQ(p.out_channels, 14u);
  EXPECT_EQ(p.return_state, 1u);
  EXPECT_EQ(p.io_cycles, 12u);
  EXPECT_EQ(p.tx_slices_sent, t.sender().counters().datagrams_sent);
  // Twelve cycles of 256 frames make 3072 frames, or 48 packets of 64. The bound only rules out a
  // sender that sends one packet a cycle or fewer.
  EXPECT_GT(p.tx_slices_sent, 12u);
  EXPECT_EQ(p.tx_encode_errors, 0u);
  EXPECT_EQ(p.tx_frame_drops, t.sender().counters().frame_drops);
  EXPECT_EQ(p.stale_audio_discarded, 3u);
  EXPECT_EQ(p.rejected_datagrams, 1u);
  EXPECT_EQ(p.coverage_requested, t.instruments().coverage_requested());
  EXPECT_GT(p.coverage_requested, 30u);
  // Requested and present being equal means that each counted datagram came with a receive time;
  // missing and stale must then both be 0.
  EXPECT_EQ(p.coverage_present, p.coverage_requested);
  EXPECT_EQ(p.coverage_missing, 0u);
  EXPECT_EQ(p.coverage_stale, 0u);
  EXPECT_DOUBLE_EQ(p.net_rtt_us, 3000.0);
  // No turn runs between the publication and this read, so the playout values can be compared for
  // equality, without a tolerance.
  const PlayoutStats stats = t.playout_stats();
  EXPECT_EQ(p.ring_level_frames, double(stats.ring_level));
  EXPECT_EQ(p.ring_setpoint_frames, stats.setpoint);
  EXPECT_EQ(p.start_alignments, stats.start_alignments);
  // The transport keeps rates in ppb and the page in ppm. Both sides divide by 1000.0, so the
  // doubles match exactly.
  EXPECT_EQ(p.rate_raw_ppm, t.rate_estimate_raw_ppb() / 1000.0);
  EXPECT_EQ(p.discipline_ppm, t.clock_correction_ppb() / 1000.0);
  EXPECT_EQ(p.rate_usable, t.rate_estimate_usable() ? 1u : 0u);
  EXPECT_STREQ(p.platform, "macos-hal");
  EXPECT_STREQ(p.build_stamp, kBuildStamp);
  EXPECT_STREQ(p.device_name, "Kelvane Audio Stagebox (MOTU UltraLite-mk3)");
  EXPECT_STREQ(p.stagebox_ip, "10.0.0.9");
  EXPECT_STREQ(p.card_name, "Fireface UFX II");
  EXPECT_STREQ(p.latency_mode, "reserve");
  EXPECT_STREQ(p.log_path, s.rig->log.log().path());
  // The log's epoch follows the session epoch, so log lines can be matched with the page's
  // session.
  EXPECT_EQ(s.rig->log.log().epoch(), 1u);
  EXPECT_EQ(s.rig->log.log().seq(), p.tx_slices_sent) << "the log's sequence follows the slices sent";
  EXPECT_EQ(p.total_incidents, 0u);
}

// card_name is left unset, whereas in the streaming run it is set and wins over the model "UFX".
// fill_telemetry writes into a local snapshot, so no page takes part.
TEST(StageboxTelemetry, CardNameFallsBackToTheModelText) {
  StreamingRig s;
  ASSERT_TRUE(s.transport->start(48000, 256));
  StageboxStatusContent status;
  status.data_port = 6138;
  status.inputs = 8;
  status.outputs = 8;
  status.model = "828mk3";
  s.net.sockets->deliver(status_bytes(status), kTelemetryBox);
  s.transport->receiver().turn(false);
  TelemetrySnapshot p;
  s.device().fill_telemetry(p, false);
  EXPECT_STREQ(p.card_name, "828mk3");
}

// The same diagnostics feed both outputs: dumping prints the lines and stores the incidents, and
// publishing copies the stored incidents to the page.
TEST(StageboxTelemetry, DumpLinesReachTheLogUnchangedAndIncidentsReachThePage) {
  StreamingRig s;
  UdpStageboxTransport& t = *s.transport;
  ASSERT_TRUE(t.start(48000, 256));
  StageboxTransportDiagnostics& d = t.instruments();
  // A trim with value 0 gets a log line but no incident, while the two pauses get both. That is
  // why the first dump adds two incidents for three events.
  d.rx_events.push(kEventTrim, 0, 1'000'000);
  d.rx_events.push(kEventRxPause, 4000, 1'002'000);
  d.tx_events.push(kEventTxPause, 7, 3'000'000);
  s.device().dump_diagnostics();
  // lines_from returns the lines up to the end of the log, so this also checks that nothing
  // follows the three events.
  EXPECT_EQ(s.rig->lines_from("Stagebox#0 [Event]"),
            (std::vector<std::string>{"Stagebox#0 [Event] t=1000000 kind=trim value=0",
                                      "Stagebox#0 [Event] t=1002000 kind=rx_pause value=4000",
                                      "Stagebox#0 [Event] t=3000000 kind=tx_pause value=7"}));

  d.enable_flight_recorders();
  d.count_coverage(platform::net::ReceiveTimeSource::kKernel);
  // The short write is the first record, so its incident has pre=0. It is complete only once 64
  // later records have come in, which the loop supplies exactly.
  d.io_flight.push(FlightRecord{2000, 1, 0, 32, 64, 0, FlightRecord::kFlagShortWrite});
  for (int i = 0; i < 64; ++i) d.io_flight.push(FlightRecord{3000 + i, 1, 0, 32, 64, 0, 0});
  s.device().dump_diagnostics();
  EXPECT_EQ(s.rig->lines_from("Stagebox#0 [FlightIncident]"),
            (std::vector<std::string>{
                "Stagebox#0 [FlightIncident] stream=io id=1 kind=4 epoch=1 seq=0 pre=0 post=64 mono=2000",
                "Stagebox#0 [Coverage] requested=1 present=1 missing=0 truncated=0 stale=0"}));

  s.device().publish_telemetry(false);
  const TelemetrySnapshot p = s.rig->read_page();
  // Three incidents: the rx pause and the tx pause from the first dump, then the io short write
  // from the second. They sit in the page in the order they were found.
  EXPECT_EQ(p.total_incidents, 3u);
  EXPECT_EQ(p.incidents_stored, 3u);
  EXPECT_EQ(p.incident_write, 3u);
  EXPECT_STREQ(p.incidents[0].stream, "rx");
  EXPECT_EQ(p.incidents[0].kind, uint32_t(kEventRxPause));
  EXPECT_EQ(p.incidents[0].frames, 4000u);
  EXPECT_STREQ(p.incidents[0].summary, "Stagebox#0 [Event] t=1002000 kind=rx_pause value=4000");
  EXPECT_STREQ(p.incidents[1].stream, "tx");
  EXPECT_STREQ(p.incidents[2].stream, "io");
  EXPECT_STREQ(p.incidents[2].summary,
               "Stagebox#0 [FlightIncident] stream=io id=1 kind=4 epoch=1 seq=0 pre=0 post=64 mono=2000");
  FlightIncident store[16];
  // Null is accepted for the two counts when only the incidents are wanted.
  d.copy_incidents(store, nullptr, nullptr);
  // The comparison spans all 16 slots, 13 of them unused here, so empty slots and padding have to
  // match as well.
  EXPECT_EQ(std::memcmp(p.incidents, store, sizeof store), 0) << "incidents are copied byte for byte";
}

// The epoch counts starts and survives stops: 1 through the first start and stop, 2 through the
// second start and the forced stop. The page is read right after each of them, so starting and
// stopping must publish by themselves.
TEST(StageboxTelemetry, IoActiveAndSessionEpochFollowStartAndStop) {
  StatsDeviceRig rig;
  ASSERT_EQ(rig.device->start_client(1), kAudioHardwareNoError);
  TelemetrySnapshot p = rig.read_page();
  EXPECT_EQ(p.io_active, 1u);
  EXPECT_EQ(p.session_epoch, 1u);

  rig.device->stop_client(1);  // the stop-time dumps publish IO inactive at once
  p = rig.read_page();
  EXPECT_EQ(p.io_active, 0u);
  EXPECT_EQ(p.session_epoch, 1u);

  ASSERT_EQ(rig.device->start_client(2), kAudioHardwareNoError);  // inside the delayed-stop window
  p = rig.read_page();
  EXPECT_EQ(p.io_active, 1u);
  EXPECT_EQ(p.session_epoch, 2u);
  rig.device->publish_telemetry(rig.device->io_running());  // as the registry's scan does
  EXPECT_EQ(rig.read_page().io_active, 1u);

  // A forced stop publishes IO inactive without waiting for the next scan, and the scan's
  // publication after it must not turn the flag back on.
  rig.device->force_stop();
  p = rig.read_page();
  EXPECT_EQ(p.io_active, 0u);
  EXPECT_EQ(p.session_epoch, 2u);
  rig.device->publish_telemetry(rig.device->io_running());
  EXPECT_EQ(rig.read_page().io_active, 0u);
}

TEST(StageboxTelemetry, APageThatCannotBeWrittenIsSaidOnceUntilAPublicationGoesThrough) {
  StatsDeviceRig rig;
  // Nothing exists at this path, so the link dangles, and a file appearing here would show that
  // the page had been opened through the link.
  const std::string target = rig.dir.file("elsewhere");
  // An unlinked file lives on for whoever holds it open. Closing the page makes the next
  // publication open the path again and meet the link.
  rig.page->close();
  ASSERT_EQ(::unlink(rig.page_path().c_str()), 0);
  ASSERT_EQ(::symlink(target.c_str(), rig.page_path().c_str()), 0);  // a link planted at the path
  const std::string said = "Stagebox#0: страница телеметрии не публикуется — " + rig.page_path() + " is a symbolic link";
  // The comparison adds 1 for each line equal to the whole message, reason included, so a
  // different failure is not counted.
  auto count_said = [&] {
    size_t n = 0;
    for (const std::string& line : rig.log.lines()) n += line == said;
    return n;
  };
  rig.device->publish_telemetry(false);
  rig.device->publish_telemetry(false);
  EXPECT_EQ(count_said(), 1u);
  EXPECT_NE(::access(target.c_str(), F_OK), 0) << "nothing was written through the link";

  // With the link gone the next publication succeeds, and that success lets a later failure be
  // reported again.
  ASSERT_EQ(::unlink(rig.page_path().c_str()), 0);
  rig.device->publish_telemetry(false);  // the page is created anew
  EXPECT_EQ(rig.read_page().sample_rate, 48000u);
  ASSERT_EQ(::unlink(rig.page_path().c_str()), 0);
  rig.page->close();
  // A folder cannot be opened for writing, which gives a second kind of failure after the success.
  // It too is reported once for two attempts.
  ASSERT_EQ(::mkdir(rig.page_path().c_str(), 0755), 0);  // now a folder stands there
  rig.device->publish_telemetry(false);
  rig.device->publish_telemetry(false);
  size_t folder_said = 0;
  for (const std::string& line : rig.log.lines())
    folder_said += line.rfind("Stagebox#0: страница телеметрии не публикуется — cannot open " + rig.page_path(), 0) == 0;
  EXPECT_EQ(folder_said, 1u);
  // The log is cumulative, so the link's message must still stand at 1 after the folder's
  // failures.
  EXPECT_EQ(count_said(), 1u);
}

TEST(StageboxTelemetry, AFullDiskLeavesAudioRunningWithoutThePageAndIsSaidOnce) {
  StatsDeviceRig rig;
  // The body runs in a process of its own, as the exit and signal results show. It returns its
  // failure as text, since a failed expectation there would not reach this test.
  const kel::test::SmallDiskRun run = kel::test::run_on_small_disk(rig.dir.path(), 64 * 1024, [&]() -> std::string {
    // The rig's constructor has already opened the page, so it is closed here to make the device
    // reserve space again, now on the full disk.
    rig.page->close();
    if (!kel::test::fill_disk(rig.dir.path())) return "the disk did not fill";
    // Starting publishes too, so the page already fails here. The start must succeed anyway, and
    // the two publications that follow must not repeat the message.
    if (rig.device->start_client(1) != kAudioHardwareNoError) return "the device did not start";
    rig.device->publish_telemetry(rig.device->io_running());
    rig.device->publish_telemetry(rig.device->io_running());
    if (!rig.device->io_running()) return "the audio stopped";
    const std::string said =
        "Stagebox#0: страница телеметрии не публикуется — cannot reserve " + rig.page_path() + ": No space left on device";
    size_t n = 0;
    for (const std::string& line : rig.log.lines()) n += line == said;
    if (n != 1) return "said " + std::to_string(n) + " times: " + said;
    rig.device->force_stop();
    return "";
  });
  // Without a small disk on this machine the test has nothing to check, so it is skipped rather
  // than failed.
  if (!run.started) GTEST_SKIP() << run.why_not;
  // Writing to a mapped page that has no disk space behind it ends the process with a signal, so a
  // normal exit shows that space is reserved before the page is written.
  EXPECT_TRUE(run.exited) << "killed by signal " << run.term_signal;
  EXPECT_EQ(run.report, "");
}

// The whole snapshot is compared as bytes, so a field filled in by mistake shows up even if no
// expectation names it.
TEST(StageboxTelemetry, DeviceWithoutTransportPublishesNoRoundTripAndZeroTransportFields) {
  StatsDeviceRig rig(1, nullptr);
  for (int i = 0; i < 5; ++i) rig.device->count_io_op();
  // The four numbers are the rx gap, tx gap, tx call and callback gap maxima in nanoseconds. They
  // differ so that a swapped pair would be noticed.
  rig.device->publish_telemetry(false, 10, 20, 30, 40);
  const TelemetrySnapshot p = rig.read_page();
  // The round trip is not set below, yet the page must match with -1, so blank() itself has to
  // supply that "not measured" value. Time and process id are copied from the page, as they are
  // not what is tested.
  TelemetrySnapshot expected = TelemetrySnapshot::blank();
  expected.mono_ns = p.mono_ns;
  expected.wall_ms = p.wall_ms;
  expected.writer_pid = p.writer_pid;
  expected.sample_rate = 48000;
  expected.buffer_frames = 256;
  expected.in_channels = 18;
  expected.out_channels = 14;
  expected.io_cycles = 5;
  expected.rx_gap_max_ns = 10;
  expected.tx_gap_max_ns = 20;
  expected.tx_call_max_ns = 30;
  expected.callback_gap_max_ns = 40;
  TelemetrySnapshot::set_text(expected.platform, "macos-hal");
  TelemetrySnapshot::set_text(expected.build_stamp, kBuildStamp);
  TelemetrySnapshot::set_text(expected.device_name, "Kelvane Audio Stagebox (MOTU UltraLite-mk3)");
  TelemetrySnapshot::set_text(expected.log_path, rig.log.log().path());
  EXPECT_EQ(p.net_rtt_us, -1.0);
  EXPECT_EQ(std::memcmp(&p, &expected, sizeof p), 0) << "every other byte is 0";
  EXPECT_EQ(rig.log.log().epoch(), 0u);
  EXPECT_EQ(rig.log.log().seq(), 5u) << "without slices sent the log's sequence is the IO cycle count";
}

TEST(StageboxTelemetry, DeviceNameIsPublishedOnlyWhenItFitsTheField) {
  // The field holds 63 bytes and a terminator. A longer name is dropped whole rather than cut, and
  // the length counts in UTF-8 bytes: the ten Cyrillic letters take two each and fit.
  const struct {
    std::string name;
    std::string published;
  } cases[] = {
      {std::string(63, 'a'), std::string(63, 'a')},
      {std::string(64, 'b'), ""},
      {std::string(35, 'c') + std::string(35, 'd'), ""},  // 70 bytes
      {"Стейджбокс", "Стейджбокс"},
  };
  for (const auto& c : cases) {
    CFStringRef name = CFStringCreateWithCString(nullptr, c.name.c_str(), kCFStringEncodingUTF8);
    TelemetrySnapshot s = TelemetrySnapshot::blank();
    // The old text shows that a name that does not fit clears the field instead of leaving the
    // previous name in it.
    TelemetrySnapshot::set_text(s.device_name, "old");
    fill_telemetry_device_name(name, s);
    EXPECT_EQ(std::string(s.device_name), c.published) << c.name.size();
    CFRelease(name);
  }
  TelemetrySnapshot s = TelemetrySnapshot::blank();
  fill_telemetry_device_name(nullptr, s);
  EXPECT_STREQ(s.device_name, "");
}

TEST(StageboxTelemetry, LatencyModeTextFollowsTheLowByte) {
  const struct {
    uint16_t code;
    // Only a low byte of 1 means "low": 0x101 and 0x201 give it, while 0x100 and 0x200 have a low
    // byte of 0 and give "reserve".
    const char* text;
  } cases[] = {{0x000, "reserve"}, {0x100, "reserve"}, {0x101, "low"}, {0x200, "reserve"}, {0x201, "low"}};
  for (const auto& c : cases) EXPECT_STREQ(telemetry_latency_mode_text(c.code), c.text) << c.code;
}

TEST(StageboxTelemetry, PublicationAllocatesNothing) {
  StreamingRig s;
  ASSERT_EQ(s.device().start_client(1), kAudioHardwareNoError);
  // One publication goes ahead of the counter, so anything set up on first use is not counted
  // against the steady state.
  s.device().publish_telemetry(true);
  test::AllocationCounter counter;
  s.device().publish_telemetry(true, 1, 2, 3, 4);
  EXPECT_EQ(counter.count(), 0u);
}

// Every gap maximum and the IO cycle count of snapshot k are k, so a snapshot mixed from two
// publications shows different values.
bool consistent(const TelemetrySnapshot& s) {
  return s.io_cycles == s.rx_gap_max_ns && s.io_cycles == s.tx_gap_max_ns && s.io_cycles == s.tx_call_max_ns &&
         s.io_cycles == s.callback_gap_max_ns && s.io_cycles == s.mono_ns;
}

// The child sends this struct through the pipe as raw bytes, so it must stay trivially copyable.
struct ReaderResult {
  uint64_t accepted = 0;
  uint64_t torn = 0;
  uint64_t busy = 0;
  uint64_t other = 0;
  // Counts changes from one accepted copy to the next. The first accepted copy counts too, because
  // last starts at a value no publication uses.
  uint64_t distinct = 0;
};

// Child process: copies snapshots through the readers' protocol and tells the parent what it saw.
[[noreturn]] void read_in_child(DriverShmChannel& reader, int result_fd, uint64_t copies) {
  ReaderResult r;
  if (!reader.open()) _exit(2);
  TelemetryRead out;
  uint64_t last = UINT64_MAX;
  for (uint64_t i = 0; i < copies; ++i) {
    const TelemetryReadStatus status = reader.read(out);
    if (status == TelemetryReadStatus::kOk) {
      ++r.accepted;
      if (!consistent(out.snapshot)) ++r.torn;
      if (out.snapshot.io_cycles != last) ++r.distinct;
      last = out.snapshot.io_cycles;
    } else if (status == TelemetryReadStatus::kBusy) {
      ++r.busy;
    } else {
      ++r.other;
    }
  }
  const ssize_t n = ::write(result_fd, &r, sizeof r);
  _exit(n == ssize_t(sizeof r) ? 0 : 3);
}

TEST(StageboxTelemetry, ConcurrentReaderProcessNeverAcceptsATornSnapshot) {
  StatsDeviceRig rig(0, nullptr);
  uint64_t k = 1;
  // Counting one IO operation per publication keeps io_cycles equal to k, and the clock and the
  // four maxima are set to k as well. This is what consistent() relies on.
  auto publish_next = [&] {
    rig.steady_ns = k;
    rig.device->count_io_op();
    rig.device->publish_telemetry(true, k, k, k, k);
    ++k;
  };
  // The child needs a published page to open, so the first publication comes before the fork.
  publish_next();

  DriverShmChannel reader(rig.page_path(), false);  // made before the fork, opened by the child
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::close(fds[0]);
    read_in_child(reader, fds[1], 100'000);
  }
  ::close(fds[1]);

  // Publish at 1 kHz until the reader has made its copies.
  ReaderResult r;
  size_t got = 0;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  // Ends when the whole result has arrived, when the child closes the pipe without one, or after
  // 60 seconds. The 1 ms poll timeout sets the publishing pace.
  while (got < sizeof r && std::chrono::steady_clock::now() < deadline) {
    publish_next();
    pollfd pfd{fds[0], POLLIN, 0};
    if (::poll(&pfd, 1, 1) > 0) {
      const ssize_t n = ::read(fds[0], reinterpret_cast<char*>(&r) + got, sizeof r - got);
      if (n <= 0) break;
      // A pipe read may return part of the struct, so the next one continues where it stopped.
      got += size_t(n);
    }
  }
  ::close(fds[0]);
  int wstatus = 0;
  ASSERT_EQ(::waitpid(child, &wstatus, 0), child);
  ASSERT_TRUE(WIFEXITED(wstatus));
  ASSERT_EQ(WEXITSTATUS(wstatus), 0);
  ASSERT_EQ(got, sizeof r);
  EXPECT_EQ(r.torn, 0u);
  EXPECT_EQ(r.other, 0u);
  // Together with other being 0, this accounts for each of the 100,000 copies.
  EXPECT_EQ(r.accepted + r.busy, 100'000u);
  EXPECT_GT(r.accepted, 90'000u);
  // Without this, zero torn copies could simply mean that the reader and the writer did not
  // overlap.
  EXPECT_GT(r.distinct, 10u) << "the reader saw the writer's publications go by";
  EXPECT_GT(k, 10u);
}

}  // namespace
}  // namespace kel::driver
