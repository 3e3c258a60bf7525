/*
 * Runs the box as a series of boots that share one end time. Each boot opens the data socket,
 * builds the session, announcer and HTTP service around it, and then drives them all from a single
 * loop. A turn of that loop handles whatever is due, ticks the session, and sleeps on the socket
 * until the next deadline or a datagram. The HTTP side is linked to the loop by published reports
 * in one direction and a reboot request in the other.
 */
#include "tools/kel-box-emu/box_emulator.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <thread>
#include <limits>
#include <memory>
#include <vector>

#include "platform/rt_thread.h"
#include "tools/kel-box-emu/box_announcer.h"
#include "tools/kel-box-emu/box_discovery_extension.h"
#include "tools/kel-box-emu/box_http_service.h"
#include "tools/kel-box-emu/box_report.h"
#include "tools/kel-box-emu/box_session.h"
#include "tools/kel-box-emu/report_file_writer.h"
#include "tools/emu-support/udp_port.h"

namespace kel::boxemu {
namespace {

// Marks an event that is switched off: it never comes due and never wins the minimum in the
// deadline calculation. Don't add a period to it, as that would overflow.
constexpr int64_t kNever = std::numeric_limits<int64_t>::max();
constexpr int64_t kHostsPeriodNs = 250'000'000;
constexpr int64_t kHttpPublishPeriodNs = 100'000'000;
// Larger than the biggest UDP payload over IPv4, 65507 bytes.
constexpr size_t kReceiveBuffer = 65536;

int64_t seconds_to_ns(double s) { return int64_t(std::llround(s * 1e9)); }

}  // namespace

BoxEmulator::BoxEmulator(const BoxOptions& options, const IBoxClock& clock, std::FILE* log)
    : options_(options), clock_(clock), log_(log) {}

int BoxEmulator::run(const std::atomic<bool>& stop) {
  const int64_t first_start = clock_.now_ns();
  // Fixed once, before the first boot, so reboots and their silent time count towards the
  // duration.
  const int64_t end = options_.duration_s > 0 ? first_start + seconds_to_ns(options_.duration_s) : kNever;
  while (true) {
    bool reboot = false;
    const int code = run_boot(stop, end, &reboot);
    if (!reboot) return code;
    if (!options_.quiet) std::fprintf(log_, "kel-box-emu: rebooting, silent for %u ms\n", options_.reboot_silent_ms);
    const int64_t back_at = clock_.now_ns() + int64_t(options_.reboot_silent_ms) * 1'000'000;
    // The socket and session of the last boot are already destroyed here, which makes the box
    // silent. Sleeping in 10 ms steps keeps the stop flag and the end time effective meanwhile.
    while (clock_.now_ns() < back_at) {
      if (stop.load(std::memory_order_relaxed) || clock_.now_ns() >= end) return kExitOk;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
}

int BoxEmulator::run_boot(const std::atomic<bool>& stop, int64_t end, bool* reboot) {
  emu::UdpPort socket;
  std::string error;
  // Only the data socket is essential: failing to open it ends the run, while a beacon or HTTP
  // service that cannot start is logged and done without.
  if (!socket.open(options_.bind_address, options_.data_port, &error)) {
    std::fprintf(log_, "kel-box-emu: %s\n", error.c_str());
    return kExitSocket;
  }
  socket.set_send_from(options_.send_from);
  BoxSession session(options_, socket);
  BoxAnnouncer announcer(options_.name, options_.beacon_port, options_.beacon_to);
  announcer.set_extension(box_discovery_extension(options_));
  announcer.set_send_from(options_.send_from);
  if (!announcer.start(socket.port(), &error)) std::fprintf(log_, "kel-box-emu: %s; running without it\n", error.c_str());

  BoxHttpService http(options_);
  const bool http_on = options_.http_port != 0 && http.start(options_.bind_address, options_.http_port, &error);
  if (options_.http_port != 0 && !http_on)
    std::fprintf(log_, "kel-box-emu: %s; running without the HTTP service\n", error.c_str());

  const int64_t report_period = int64_t(options_.json_interval_ms) * 1'000'000;
  std::unique_ptr<ReportFileWriter> reports;
  // With an interval of 0 there is no periodic writer, and just the final report is written.
  if (!options_.json_out.empty() && report_period > 0)
    reports = std::make_unique<ReportFileWriter>(options_.json_out, log_);

  if (options_.realtime && !kel::platform::set_current_thread_realtime(1'333'000, 500'000, 1'333'000))
    std::fprintf(log_, "kel-box-emu: the real-time policy was refused; capture timing follows the system's load\n");

  const int64_t start = clock_.now_ns();
  session.start(start);
  // Measured from the start of this boot, so the move happens again after a reboot, which returns
  // the box to its configured port.
  int64_t move_at = options_.move_port_at_s ? start + seconds_to_ns(*options_.move_port_at_s) : kNever;
  int64_t next_hosts = start;
  int64_t next_publish = http_on ? start : kNever;
  int64_t next_report = reports ? start + report_period : kNever;
  int64_t next_progress = options_.progress ? start + 1'000'000'000 : kNever;
  std::vector<uint8_t> buffer(kReceiveBuffer);
  if (!options_.quiet) {
    std::fprintf(log_, "kel-box-emu: %s on %s:%u, %u Hz\n", options_.name.c_str(),
                 emu::ipv4_string(options_.bind_address).c_str(), socket.port(), options_.rate);
  }

  while (!stop.load(std::memory_order_relaxed)) {
    const int64_t now = clock_.now_ns();
    if (now >= end) break;
    if (http_on && http.take_reboot_request()) {
      *reboot = true;
      break;
    }
    if (now >= move_at) {
      // Cleared first, so a failed move is not tried again on every turn.
      move_at = kNever;
      emu::UdpPort fresh;
      // The new port is opened before the old one is given up, so a failure leaves the box running
      // where it was. After the swap, fresh holds the old port and closing it releases that, while
      // socket stays the same object the session was built with.
      if (fresh.open(options_.bind_address, options_.move_port_to, &error)) {
        fresh.set_send_from(options_.send_from);
        socket.swap(fresh);
        fresh.close();
        session.set_data_port(socket.port(), now);
        if (!announcer.move(socket.port(), &error)) std::fprintf(log_, "kel-box-emu: %s\n", error.c_str());
      } else {
        session.note_port_move_failure();
        std::fprintf(log_, "kel-box-emu: port move failed: %s\n", error.c_str());
      }
    }
    if (now >= next_hosts) {
      session.set_announced_hosts(announcer.announced_hosts());
      next_hosts = now + kHostsPeriodNs;
    }
    for (const emu::Endpoint& to : announcer.direct_targets_due(now)) {
      const BeaconDatagram a = announcer.announcement();
      if (socket.send(a.data(), a.size(), to)) session.note_direct_announce();
    }
    session.tick(now);
    if (now >= next_publish) {
      http.publish(session.report(now));
      next_publish = now + kHttpPublishPeriodNs;
    }
    if (now >= next_report) {
      // This schedule restarts from now and may drift, whereas the progress line below adds to its
      // previous due time and so keeps to whole seconds from the start.
      next_report = now + report_period;
      reports->post(report_json(session.report(now)));
    }

    if (now >= next_progress) {
      next_progress += 1'000'000'000;
      std::fprintf(stdout, "%s\n", report_progress_line(session.report(now)).c_str());
      std::fflush(stdout);
    }

    int64_t deadline = std::min({session.next_deadline_ns(), end, move_at, next_hosts, next_report, next_progress, next_publish});
    // Without extra destinations next_direct_ns() stays at 0, which would make every wait zero and
    // spin the loop, hence the check.
    if (!options_.beacon_to.empty()) deadline = std::min(deadline, announcer.next_direct_ns());
    // An overdue deadline gives a wait of 0, and the upper limit bounds how long a raised stop
    // flag or a reboot request can go unnoticed.
    const int64_t wait = std::clamp<int64_t>(deadline - clock_.now_ns(), 0, kMaxWaitNs);
    if (!socket.wait_readable(wait)) continue;
    // The limit on reads returns control to session.tick under a flood of datagrams; what is left
    // is read on the next turn.
    for (size_t i = 0; i < kMaxReadsPerTurn; ++i) {
      size_t length = 0;
      emu::Endpoint from;
      if (!socket.receive(buffer.data(), buffer.size(), &length, &from)) break;
      // The clock is read again for each datagram, because now may be older by the whole wait.
      session.handle_datagram(buffer.data(), length, from, clock_.now_ns());
    }
  }

  // The last periodic report is written before the final one takes the file's place.
  reports.reset();
  // The session is finished and the HTTP service and announcer are stopped before the final report
  // is taken, so it describes the ended boot.
  session.finish();
  http.stop();
  announcer.stop();
  const BoxReport report = session.report(clock_.now_ns());
  int code = kExitOk;
  if (!options_.json_out.empty() && !write_report_file(options_.json_out, report_json(report), &error)) {
    std::fprintf(log_, "kel-box-emu: %s\n", error.c_str());
    code = kExitReport;
  }
  if (!options_.quiet && !*reboot) std::fputs(report_summary(report).c_str(), stdout);
  return code;
}

}  // namespace kel::boxemu
