#include "cli/commands/driver_commands.h"

#include <arpa/inet.h>

#include <string>
#include <utility>

#include "cli/commands/console_text.h"

namespace kel::cli {

namespace {

constexpr const char* kSetIpUsage = "Usage: kel-driver-cli set-ip <IP_ADDRESS>\n";

bool is_dotted_ipv4(const char* text) {
  in_addr parsed{};
  return ::inet_pton(AF_INET, text, &parsed) == 1;
}

}  // namespace

int run_status_command(std::ostream& out, const DriverCommandSender& send) {
  const std::string reply = send("status");
  if (reply.empty()) {
    out << "[KEL-DRIVER-CLI] Driver IPC port 5105 not responding (check if coreaudiod / KelvaneAudio.driver is "
           "active).\n";
  } else {
    out << "[KEL-DRIVER-CLI] Driver Status:\n";
    print_outside_text(out, reply);
    out << "\n";
  }
  out.flush();
  return 0;
}

int run_set_ip_command(int argc, const char* const* argv, std::ostream& out, std::ostream& err,
                       const DriverCommandSender& send) {
  if (argc < 3 || argv[2] == nullptr) {
    out << kSetIpUsage << "Example: kel-driver-cli set-ip 192.168.88.206\n";
    out.flush();
    return 1;
  }
  const char* address = argv[2];
  // The address goes into the request unchecked by the driver, which acts on any request holding
  // "set_port" or "reset": only a plain address may pass.
  if (!is_dotted_ipv4(address)) {
    err << "[KEL-DRIVER-CLI] Error: invalid IP address '";
    print_outside_text(err, address);
    err << "'.\n" << kSetIpUsage;
    err.flush();
    return 1;
  }
  const std::string reply = send(std::string("set_ip ") + address);
  out << "[KEL-DRIVER-CLI] Setting target server IP to " << address << "...\n";
  if (reply.empty()) {
    out << "[KEL-DRIVER-CLI] Driver IPC port 5105 not responding; target IP not changed.\n";
    out.flush();
    return 1;
  }
  out << "[KEL-DRIVER-CLI] Driver response: ";
  print_outside_text(out, reply);
  out << "\n";
  out.flush();
  return 0;
}

DriverCommandSender dashboard_command_callback(DriverCommandSender send) {
  return [send = std::move(send)](const std::string& command) -> std::string {
    std::string reply = send(command);
    if (reply.empty()) return "Driver IPC: no response (is coreaudiod running?)";
    return reply;
  };
}

}  // namespace kel::cli
