/*
 * Runs the emulated server in the calling thread. It opens the UDP port, starts the optional
 * beacon and the session, then loops over timed work, announcements, progress reports and received
 * datagrams, waiting no longer than the nearest due time. A port that cannot be opened ends the
 * run, while a refused beacon or real-time policy is only logged. After the loop the session is
 * finished before the final report is taken, so that report describes its end state.
 */
#include "tools/kel-mixer-emu/mixer_emulator.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "common/discovery/beacon_datagram.h"
#include "common/discovery/discovery_beacon.h"
#include "common/fs/safe_file.h"
#include "platform/rt_thread.h"
#include "tools/kel-mixer-emu/mixer_report.h"
#include "tools/kel-mixer-emu/mixer_session.h"
#include "tools/emu-support/udp_port.h"

namespace kel::mixeremu {
namespace {

// Stands for a deadline that never comes; being the largest value, it drops out of the minimum and
// the comparisons without a special case.
constexpr int64_t kNever = std::numeric_limits<int64_t>::max();
constexpr size_t kReceiveBuffer = 65536;
constexpr int64_t kDirectAnnouncePeriodNs = 1'000'000'000;

}  // namespace

MixerEmulator::MixerEmulator(const MixerOptions& options, const IMixerClock& clock, std::FILE* log)
    : options_(options), clock_(clock), log_(log) {}

MixerReport MixerEmulator::report_at(const MixerSession& session, int64_t now) const {
  MixerReport report = session.report(now);
  if (modules_report_) report.modules_json = modules_report_();
  return report;
}

int MixerEmulator::run(const std::atomic<bool>& stop) {
  emu::UdpPort port;
  std::string error;
  if (!port.open(options_.bind_address, options_.port, &error, 8 * 1024 * 1024)) {
    std::fprintf(log_, "kel-mixer-emu: %s\n", error.c_str());
    return kExitSocket;
  }
  std::unique_ptr<DiscoveryBeacon> beacon;
  if (options_.announce) {
    // Needs the open port, because it announces the number the port itself reports rather than the
    // one in the options.
    beacon = std::make_unique<DiscoveryBeacon>(options_.name, kMixerServerKind, port.port(), uint16_t{0});
    if (!beacon->start(options_.beacon_port)) {
      std::fprintf(log_, "kel-mixer-emu: discovery beacon on port %u: %s; running without it\n",
                   unsigned(options_.beacon_port), beacon->last_error().c_str());
      beacon.reset();
    }
  }
  const BeaconDatagram announcement = encode_beacon_announce(kMixerServerKind, port.port(), 0, 0, options_.name);
  // With destinations given, the first direct announcement is due at once, in the first turn of
  // the loop.
  int64_t next_direct = options_.beacon_to.empty() ? kNever : clock_.now_ns();
  if (options_.realtime && !kel::platform::set_current_thread_realtime(1'333'000, 500'000, 1'333'000))
    std::fprintf(log_, "kel-mixer-emu: the real-time policy was refused; send timing follows the system's load\n");
  MixerSession session(options_, port);
  session.set_announcing(beacon != nullptr);
  const int64_t start = clock_.now_ns();
  session.start(start);
  // A duration of 2.5 s ends the run 2,500,000,000 ns after the start; zero or less leaves only
  // the stop flag to end it.
  const int64_t end = options_.duration_s > 0 ? start + int64_t(std::llround(options_.duration_s * 1e9)) : kNever;
  const int64_t report_period = int64_t(options_.report_interval_ms) * 1'000'000;
  int64_t next_report = !options_.report_path.empty() && report_period > 0 ? start + report_period : kNever;
  std::vector<uint8_t> buffer(kReceiveBuffer);
  if (!options_.quiet) {
    std::fprintf(log_, "kel-mixer-emu: %s on %s:%u\n", options_.name.c_str(), emu::ipv4_string(options_.bind_address).c_str(),
                 unsigned(port.port()));
  }

  while (!stop.load(std::memory_order_relaxed)) {
    const int64_t now = clock_.now_ns();
    // Tested before the tick, so the session does no timed work once the duration has passed.
    if (now >= end) break;
    session.tick(now);
    if (now >= next_direct) {
      // Counted from now, not from the missed due time, so a late turn sends one announcement
      // instead of a burst to catch up.
      next_direct = now + kDirectAnnouncePeriodNs;
      for (const emu::Endpoint& to : options_.beacon_to) port.send(announcement.data(), announcement.size(), to);
    }
    if (now >= next_report) {
      next_report = now + report_period;
      // Rewritten every few milliseconds' worth of blocks: no sync, which could hold the send loop
      // for as long as the disk is busy. The final report below is synced.
      kel::fs::AtomicWriteOptions progress;
      progress.durable = false;
      if (!kel::fs::write_file_atomically(options_.report_path, report_json(report_at(session, now)) + "\n", &error,
                                          progress))
        std::fprintf(log_, "kel-mixer-emu: %s\n", error.c_str());
    }
    const int64_t deadline = std::min({session.next_deadline_ns(), end, next_report, next_direct});
    // The clock is read again because the work above took time. An overdue deadline gives a wait
    // of 0, one 2 ms away gives 2 ms, and a distant one is cut to 5 ms so the stop flag is noticed
    // soon.
    const int64_t wait = std::clamp<int64_t>(deadline - clock_.now_ns(), 0, kMaxWaitNs);
    if (!port.wait_readable(wait)) continue;
    // The limit returns control to the tick after 256 datagrams, so a flood of input cannot hold
    // up the session's timed work.
    for (size_t i = 0; i < kMaxReadsPerTurn; ++i) {
      size_t length = 0;
      emu::Endpoint from;
      if (!port.receive(buffer.data(), buffer.size(), &length, &from)) break;
      session.handle_datagram(buffer.data(), length, from, clock_.now_ns());
    }
  }

  session.finish();
  if (beacon) beacon->stop();
  const MixerReport report = report_at(session, clock_.now_ns());
  int code = kExitOk;
  // A failed final report changes the exit code, unlike a failed progress report, which is only
  // logged. The summary is still printed.
  if (!options_.report_path.empty() &&
      !kel::fs::write_file_atomically(options_.report_path, report_json(report) + "\n", &error)) {
    std::fprintf(log_, "kel-mixer-emu: %s\n", error.c_str());
    code = kExitReport;
  }
  if (!options_.quiet) std::fputs(report_summary(report).c_str(), stdout);
  return code;
}

}  // namespace kel::mixeremu
