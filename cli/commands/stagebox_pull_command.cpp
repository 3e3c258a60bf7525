/*
 * Asks a box for its logs with one HTTP GET and writes the body into a staged report as it
 * arrives, so the body is not gathered here first. A receive callback collects the head, reads
 * status, length and coding from it, and passes the rest on, through the chunked decoder when the
 * head names that coding. The outcome is judged only once the receive is over: a cut or timed-out
 * answer first, then the status, then the report. Publishing comes after all these checks, and the
 * quota trim after publishing.
 */
#include "cli/commands/stagebox_pull_command.h"

#include <arpa/inet.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <optional>
#include <vector>

#include "cli/commands/command_exit.h"
#include "cli/commands/console_text.h"
#include "cli/commands/http_chunked_body.h"
#include "cli/commands/http_chunked_decoder.h"
#include "cli/commands/http_message_head.h"
#include "cli/commands/peer_receive.h"
#include "cli/commands/reply_field.h"
#include "cli/commands/stagebox_report.h"
#include "cli/commands/stagebox_report_store.h"
#include "cli/commands/staged_stagebox_report.h"
#include "common/telemetry/telemetry_shm_path.h"
#include "observation/stagebox_service.h"
#include "observation/telemetry_snapshot_reader.h"
#include "platform/net/connect_with_timeout.h"

namespace kel::cli {
namespace {

constexpr std::chrono::milliseconds kConnectTimeout{3000};

// True when the status line is HTTP/1.0 or HTTP/1.1 with the code 200.
bool is_ok_status(std::string_view status_line) {
  // The compared prefix is 12 characters long, so the thirteenth must be a space or absent:
  // "HTTP/1.1 200" alone passes, "HTTP/1.1 2000" does not.
  if (status_line.substr(0, 12) != "HTTP/1.1 200" && status_line.substr(0, 12) != "HTTP/1.0 200") return false;
  return status_line.size() == 12 || status_line[12] == ' ';
}

// A non-empty argument wins, then the driver's status reply, then the telemetry page. Either
// callable may be unset and is then skipped; an empty result means no source named an address.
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
  // The length is bounded by the field's size, so an address that fills the array with no
  // terminating NUL is not read past its end.
  return std::string(page.stagebox_ip, strnlen(page.stagebox_ip, sizeof page.stagebox_ip));
}

int run_stagebox_pull(int argc, const char* const* argv, std::ostream& out, std::ostream& err,
                      const DriverCommandSender& send, const StageboxPullSettings& settings) {
  const std::string address = resolve_address(argc, argv, send, settings);
  if (address.empty()) {
    return end_command(err, std::string(kTag) + "Error: Stagebox IP not specified and not found in driver status.\n" +
                                "Usage: kel-driver-cli stagebox-pull [IP]\n");
  }
  out << kTag << "Fetching logs from Stagebox at ";
  print_outside_text(out, address);
  out << ":" << kel::driver::kStageboxHttpPort << "...\n";
  out.flush();

  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    return end_command(err, std::string(kTag) + "Failed to create socket.\n");
  }
  sockaddr_in peer{};
  peer.sin_family = AF_INET;
  peer.sin_port = htons(kel::driver::kStageboxHttpPort);
  // Only a dotted IPv4 address gets through, so a host name ends here and the Host line below
  // holds just digits and dots.
  if (::inet_pton(AF_INET, address.c_str(), &peer.sin_addr) != 1) {
    ::close(fd);
    return end_command(err, std::string(kTag) + "Error: invalid IP address '" + console_safe_text(address) + "'.\n");
  }
  if (!kel::platform::net::connect_with_timeout(fd, peer, kConnectTimeout)) {
    ::close(fd);
    return end_command(err, std::string(kTag) + "Could not connect to Stagebox at " + console_safe_text(address) + ":" +
                                std::to_string(kel::driver::kStageboxHttpPort) + "\n");
  }
  // "Connection: close" asks the box to close after answering, which is what marks the end of a
  // body sent without a Content-Length.
  const std::string request = "GET /api/v1/logs HTTP/1.1\r\nHost: " + address + "\r\nConnection: close\r\n\r\n";
  // MSG_NOSIGNAL turns a connection closed by the box into an error return; without it SIGPIPE
  // would by default end the process.
  if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) <= 0) {
    ::close(fd);
    return end_command(err, std::string(kTag) + "Failed to send request to Stagebox.\n");
  }
  // The head is kept (up to its limit); the body goes to a report staged in the store as it
  // arrives, through the chunked decoder when the head names that coding.
  std::string head;
  size_t looked = 0;
  bool head_done = false;
  bool ok_status = false;
  bool chunked = false;
  // Set once the decoder refuses a piece. Later pieces are still received and counted but no
  // longer decoded or written.
  bool broken_body = false;
  std::optional<uint64_t> length;
  uint64_t received = 0;
  uint64_t body_read = 0;
  HttpChunkedDecoder decoder;
  // Stays empty unless a complete head has the code 200, so the body of an error answer is not
  // written to the store.
  std::optional<StagedStageboxReport> staged;
  std::vector<char> scratch(kReceivePieceBytes);
  const ReceiveEnd end = receive_pieces_from_peer(
      fd, std::chrono::steady_clock::now() + settings.deadline, settings.receive_timeout, settings.max_bytes, scratch,
      [&](std::string_view piece) {
        received += piece.size();
        if (!head_done) {
          const size_t before = head.size();
          // The head takes only what is left of its limit. If it fills up before its end is found,
          // head_done stays false and the rest of the answer is counted but dropped.
          head.append(piece.substr(0, kMaxHeadBytes - std::min(before, kMaxHeadBytes)));
          const size_t body_start = find_head_end(head, looked);
          looked = head.size();
          if (body_start == std::string::npos) return false;
          head_done = true;
          head.resize(body_start);
          // body_start counts from the start of the head, before is where this piece began: with
          // before 100, body_start 120 and a piece of 50 bytes, 20 belong to the head and 30 go on
          // as body. The cut is made on the piece because head may hold only part of it.
          piece.remove_prefix(body_start - before);
          length = head_content_length(head);
          ok_status = is_ok_status(std::string_view(head).substr(0, head.find("\r\n")));
          chunked = is_chunked_header(std::string_view(head).substr(0, body_start - 2));
          if (ok_status) {
            staged.emplace(settings.store_root);
            staged->open();
          }
        }
        // Bytes past the Content-Length are dropped: with length 100, 90 read and a piece of 30,
        // 10 are kept. body_read therefore cannot exceed length and the subtraction cannot wrap.
        if (length) piece = piece.substr(0, size_t(std::min<uint64_t>(piece.size(), *length - body_read)));
        body_read += piece.size();
        if (staged && !broken_body) {
          if (chunked)
            broken_body = !decoder.write(piece, [&staged](std::string_view payload) { staged->write(payload); });
          else
            staged->write(piece);
        }
        // True ends the receive. A length of 0 ends it with the head; without a length the end is
        // left to the peer, the cap or the time limits.
        return length && body_read >= *length;
      });
  ::close(fd);
  if (end == ReceiveEnd::kCapReached) {
    const size_t mib = 1024 * 1024;
    return end_command(err, std::string(kTag) + "Stagebox answer was cut at its limit of " +
                                (settings.max_bytes % mib == 0 ? std::to_string(settings.max_bytes / mib) + " MiB"
                                                               : std::to_string(settings.max_bytes) + " bytes") +
                                " (" + std::to_string(received) + " bytes received); nothing stored.\n");
  }
  if (end == ReceiveEnd::kDeadline || end == ReceiveEnd::kIdle) {
    const auto waited = end == ReceiveEnd::kDeadline ? settings.deadline : settings.receive_timeout;
    char seconds[32];
    std::snprintf(seconds, sizeof seconds, "%.1f", double(waited.count()) / 1000.0);
    return end_command(err, std::string(kTag) + "Stagebox answer timed out " +
                                (end == ReceiveEnd::kDeadline ? "after " : "with nothing new for ") + seconds + " s (" +
                                std::to_string(received) + " bytes received); nothing stored.\n");
  }

  const std::string_view status_line = std::string_view(head).substr(0, head.find("\r\n"));
  // With an unfinished head the status is judged on whatever arrived. An unfinished head that
  // begins with a 200 passes here, but has no staged report and fails at the parse check below.
  if (!(head_done ? ok_status : is_ok_status(status_line))) {
    return end_command(err, std::string(kTag) + "Stagebox returned error: " +
                                (received == 0 ? std::string("no response") : console_safe_text(status_line)) + "\n");
  }
  std::optional<StageboxReport> report;
  if (staged) {
    report = staged->finish();
    // A chunked body that stopped before its end is refused even when the members read so far
    // would make a report.
    if (chunked && !decoder.done()) report.reset();
  }
  if (!report) {
    return end_command(err, std::string(kTag) + "Failed to parse Stagebox log JSON payload.\n");
  }
  // report gets its value only through staged, so staged is set here.
  const std::string path = staged->publish(*report, std::chrono::system_clock::now());
  if (path.empty()) {
    return end_command(err, std::string(kTag) + "Failed to store stagebox report.\n");
  }
  out << kTag << "Successfully stored stagebox logs in: ";
  print_outside_text(out, path);
  out << "\n";
  // The new path is passed as the one to keep, so the trim cannot remove the report just stored,
  // even if it exceeds the quota alone.
  return end_command(out, report_store_trim_line(trim_report_store(staged->root(), settings.quota, path)), kExitOk);
}

}  // namespace kel::cli
