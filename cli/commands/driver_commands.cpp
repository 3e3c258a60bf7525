/*
 * Carries out the status and set-ip commands through a sender for the driver's IPC port, and wraps
 * such a sender for the dashboard. The status command falls back to the shared telemetry page when
 * the port gives no reply; set-ip has no fallback, since it needs the reply to confirm the change.
 * Text from the driver, the page or the command line is escaped before printing, except an address
 * that has passed the IPv4 check.
 */
#include "cli/commands/driver_commands.h"

#include <arpa/inet.h>

#include <chrono>
#include <cstring>
#include <string>
#include <utility>

#include "cli/commands/command_exit.h"
#include "cli/commands/console_text.h"
#include "cli/commands/reply_field.h"
#include "common/telemetry/telemetry_shm_path.h"
#include "observation/driver_status_document.h"
#include "observation/telemetry_snapshot_reader.h"

namespace kel::cli {

namespace {

constexpr const char* kSetIpUsage = "Usage: kel-driver-cli set-ip <IP_ADDRESS>\n";

// Uses the system clock and not a steady one, because the result is compared with the wall time
// stored in the page.
int64_t system_wall_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// strnlen stops at the end of the array, so a field filled without a NUL is not read past its end.
// The view points into the page and must not outlive it.
std::string_view page_text(const char* field, size_t size) { return std::string_view(field, strnlen(field, size)); }

// The page's figures as name=value pairs on one line.
void print_page_figures(std::ostream& out, const driver::TelemetrySnapshot& page, int64_t now_ms) {
  out << "device='";
  print_outside_text(out, page_text(page.device_name, sizeof page.device_name));
  out << "' stagebox_ip='";
  print_outside_text(out, page_text(page.stagebox_ip, sizeof page.stagebox_ip));
  out << "' sample_rate=" << page.sample_rate << " buffer_frames=" << page.buffer_frames
      << " in_channels=" << page.in_channels << " out_channels=" << page.out_channels << " io_cycles=" << page.io_cycles
      << " tx_slices_sent=" << page.tx_slices_sent << " tx_slice_drops=" << page.tx_slice_drops
      << " coverage_missing=" << page.coverage_missing << " net_rtt_us=";
  // A negative round-trip time is not a measurement, so it is printed as "none".
  if (page.net_rtt_us < 0) {
    out << "none";
  } else {
    out << int64_t(page.net_rtt_us);
  }
  // Both sides are signed, so a page stamped slightly ahead of this clock gives a small negative
  // age: 1000 minus 1005 prints -5.
  out << " updated_ms_ago=" << (now_ms - int64_t(page.wall_ms));
}

bool is_dotted_ipv4(const char* text) {
  in_addr parsed{};
  // inet_pton returns 1 only for four decimal parts, so host names, short forms such as "10.1" and
  // trailing text are refused.
  return ::inet_pton(AF_INET, text, &parsed) == 1;
}

}  // namespace

int run_status_command(std::ostream& out, const DriverCommandSender& send, const DriverPageSource& source) {
  const std::string reply = send("status");
  // Any reply at all settles the command; the page is not read then.
  if (!reply.empty()) {
    out << "[KEL-DRIVER-CLI] Driver Status:\n";
    print_outside_text(out, reply);
    out << "\n";
    out.flush();
    return kExitOk;
  }
  driver::TelemetrySnapshot page{};
  const int64_t now_ms = source.wall_ms ? source.wall_ms() : system_wall_ms();
  // A function set in source takes the place of the real page, just as its clock does above; an
  // empty one means the system's own.
  const bool read = source.read_page ? source.read_page(page)
                                     : driver::read_telemetry_snapshot(driver::telemetry_shm_path(), page);
  // Freshness is asked only after a successful read, because otherwise the page need not hold real
  // figures. A page that is too old counts as no running driver.
  if (read && driver::page_is_fresh(page, now_ms)) {
    out << "[KEL-DRIVER-CLI] Driver running, bridge not active (IPC port 5105 answers only while the main "
           "device's bridge runs).\n"
        << "[KEL-DRIVER-CLI] Telemetry page: ";
    print_page_figures(out, page, now_ms);
    out << "\n";
  } else {
    out << "[KEL-DRIVER-CLI] Driver IPC port 5105 not responding (check if coreaudiod / KelvaneAudio.driver is "
           "active).\n";
  }
  out.flush();
  // A silent driver is a valid finding for status, so this path also gives 0; a script has to read
  // the text to tell the cases apart.
  return kExitOk;
}

int run_set_ip_command(int argc, const char* const* argv, std::ostream& out, std::ostream& err,
                       const DriverCommandSender& send) {
  // The argument check looks only at options, so a missing address gets this far. The usage then
  // goes to standard output, with status 1.
  if (argc < 3 || argv[2] == nullptr) {
    return end_command(out, std::string(kSetIpUsage) + "Example: kel-driver-cli set-ip 192.168.88.206\n");
  }
  const char* address = argv[2];
  // The address goes into the request unchecked by the driver, which acts on any request holding
  // "set_port" or "reset": only a plain address may pass.
  if (!is_dotted_ipv4(address)) {
    return end_command(
        err, "[KEL-DRIVER-CLI] Error: invalid IP address '" + console_safe_text(address) + "'.\n" + kSetIpUsage);
  }
  const std::string reply = send(std::string("set_ip ") + address);
  out << "[KEL-DRIVER-CLI] Setting target server IP to " << address << "...\n";
  if (reply.empty()) {
    return end_command(out, "[KEL-DRIVER-CLI] Driver IPC port 5105 not responding; target IP not changed.\n");
  }
  out << "[KEL-DRIVER-CLI] Driver response: ";
  print_outside_text(out, reply);
  out << "\n";
  out.flush();
  // The reply is the driver's telemetry after the command: only its server_ip tells whether the
  // address was taken.
  const std::string now_target = find_reply_field(reply, "server_ip");
  if (now_target == address) return kExitOk;
  return end_command(
      err, "[KEL-DRIVER-CLI] Error: target IP not changed: " +
               (now_target.empty() ? std::string("the driver's reply does not show its server_ip.\n")
                                   : "the driver still reports server_ip '" + console_safe_text(now_target) + "'.\n"));
}

DriverCommandSender dashboard_command_callback(DriverCommandSender send) {
  // The sender is moved into the callback, which therefore does not depend on the caller's object
  // staying alive.
  return [send = std::move(send)](const std::string& command) -> std::string {
    std::string reply = send(command);
    // The sender reports failure as empty text; this sentence gives the dashboard something to
    // show instead.
    if (reply.empty()) return "Driver IPC: no response (is coreaudiod running?)";
    return reply;
  };
}

}  // namespace kel::cli
