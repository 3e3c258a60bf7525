#include "cli/commands/stagebox_pull_command.h"

#include <arpa/inet.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <optional>

#include "cli/commands/console_text.h"
#include "cli/commands/http_chunked_body.h"
#include "cli/commands/http_message_head.h"
#include "cli/commands/peer_receive.h"
#include "cli/commands/reply_field.h"
#include "cli/commands/stagebox_report.h"
#include "cli/commands/stagebox_report_store.h"
#include "common/telemetry/telemetry_shm_path.h"
#include "observation/telemetry_snapshot_reader.h"
#include "platform/net/connect_with_timeout.h"

namespace kel::cli {
namespace {

constexpr const char* kTag = "[KEL-DRIVER-CLI] ";
constexpr std::chrono::milliseconds kConnectTimeout{3000};

// True when the status line is HTTP/1.0 or HTTP/1.1 with the code 200.
bool is_ok_status(std::string_view status_line) {
  if (status_line.substr(0, 12) != "HTTP/1.1 200" && status_line.substr(0, 12) != "HTTP/1.0 200") return false;
  return status_line.size() == 12 || status_line[12] == ' ';
}

std::string resolve_address(int argc, const char* const* argv, const DriverCommandSender& send,
                            const StageboxPullSettings& settings) {
  if (argc > 2 && argv[2] && *argv[2]) return argv[2];
  if (send) {
    std::string address = find_reply_field(send("status"), "stagebox_ip");
    if (!address.empty()) return address;
  }
  return settings.page_stagebox_ip ? settings.page_stagebox_ip() : std::string();
}

}  // namespace

std::string telemetry_page_stagebox_ip() {
  driver::TelemetrySnapshot page;
  if (!driver::read_telemetry_snapshot(driver::telemetry_shm_path(), page)) return {};
  return std::string(page.stagebox_ip, strnlen(page.stagebox_ip, sizeof page.stagebox_ip));
}

int run_stagebox_pull(int argc, const char* const* argv, std::ostream& out, std::ostream& err,
                      const DriverCommandSender& send, const StageboxPullSettings& settings) {
  const std::string address = resolve_address(argc, argv, send, settings);
  if (address.empty()) {
    err << kTag << "Error: Stagebox IP not specified and not found in driver status.\n"
        << "Usage: kel-driver-cli stagebox-pull [IP]\n";
    err.flush();
    return 1;
  }
  out << kTag << "Fetching logs from Stagebox at ";
  print_outside_text(out, address);
  out << ":" << kStageboxHttpPort << "...\n";
  out.flush();

  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    err << kTag << "Failed to create socket.\n";
    err.flush();
    return 1;
  }
  sockaddr_in peer{};
  peer.sin_family = AF_INET;
  peer.sin_port = htons(kStageboxHttpPort);
  if (::inet_pton(AF_INET, address.c_str(), &peer.sin_addr) != 1) {
    ::close(fd);
    err << kTag << "Error: invalid IP address '";
    print_outside_text(err, address);
    err << "'.\n";
    err.flush();
    return 1;
  }
  if (!kel::platform::net::connect_with_timeout(fd, peer, kConnectTimeout)) {
    ::close(fd);
    err << kTag << "Could not connect to Stagebox at ";
    print_outside_text(err, address);
    err << ":" << kStageboxHttpPort << "\n";
    err.flush();
    return 1;
  }
  const std::string request = "GET /api/v1/logs HTTP/1.1\r\nHost: " + address + "\r\nConnection: close\r\n\r\n";
  if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) <= 0) {
    ::close(fd);
    err << kTag << "Failed to send request to Stagebox.\n";
    err.flush();
    return 1;
  }
  std::string reply;
  size_t head_end = std::string::npos;
  size_t looked = 0;
  std::optional<uint64_t> length;
  const ReceiveEnd end = receive_from_peer(
      fd, reply, std::chrono::steady_clock::now() + settings.deadline, settings.receive_timeout, settings.max_bytes,
      [&](const std::string& data) {
        if (head_end == std::string::npos) {
          head_end = find_head_end(data, looked);
          looked = data.size();
          if (head_end == std::string::npos) return false;
          length = head_content_length(std::string_view(data).substr(0, head_end));
        }
        return length && data.size() - head_end >= *length;
      });
  ::close(fd);
  if (end == ReceiveEnd::kCapReached) {
    const size_t mib = 1024 * 1024;
    err << kTag << "Stagebox answer was cut at its limit of "
        << (settings.max_bytes % mib == 0 ? std::to_string(settings.max_bytes / mib) + " MiB"
                                          : std::to_string(settings.max_bytes) + " bytes")
        << " (" << reply.size() << " bytes received); nothing stored.\n";
    err.flush();
    return 1;
  }
  if (end == ReceiveEnd::kDeadline || end == ReceiveEnd::kIdle) {
    const auto waited = end == ReceiveEnd::kDeadline ? settings.deadline : settings.receive_timeout;
    char seconds[32];
    std::snprintf(seconds, sizeof seconds, "%.1f", double(waited.count()) / 1000.0);
    err << kTag << "Stagebox answer timed out "
        << (end == ReceiveEnd::kDeadline ? "after " : "with nothing new for ") << seconds << " s (" << reply.size()
        << " bytes received); nothing stored.\n";
    err.flush();
    return 1;
  }

  const size_t line_end = reply.find("\r\n");
  const std::string_view status_line = std::string_view(reply).substr(0, line_end);
  if (!is_ok_status(status_line)) {
    err << kTag << "Stagebox returned error: ";
    if (reply.empty())
      err << "no response";
    else
      print_outside_text(err, status_line);
    err << "\n";
    err.flush();
    return 1;
  }
  std::string body = head_end == std::string::npos ? std::string() : reply.substr(head_end);
  if (length && body.size() > *length) body.resize(*length);
  if (head_end != std::string::npos && is_chunked_header(std::string_view(reply).substr(0, head_end - 2))) {
    body = decode_chunked_body(body).value_or(std::string());
  }
  const auto report = parse_stagebox_report(body);
  if (!report) {
    err << kTag << "Failed to parse Stagebox log JSON payload.\n";
    err.flush();
    return 1;
  }
  const std::string path = store_stagebox_report(*report, settings.store_root);
  if (path.empty()) {
    err << kTag << "Failed to store stagebox report.\n";
    err.flush();
    return 1;
  }
  out << kTag << "Successfully stored stagebox logs in: ";
  print_outside_text(out, path);
  out << "\n";
  const std::string root = settings.store_root.empty() ? stagebox_report_root() : settings.store_root;
  out << report_store_trim_line(trim_report_store(root, settings.quota, path));
  out.flush();
  return 0;
}

}  // namespace kel::cli
