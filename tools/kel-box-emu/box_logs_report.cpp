/*
 * Builds the scripted logs report and delivers it in two ways: as the answer to a request for the
 * logs, or as a POST to a listener elsewhere. The option rows fill a BoxLogsReport, which the
 * other functions only read. Both paths take their bytes from box_logs_report_body, so a pulled
 * and a pushed report carry the same content. The push relies on the address checks made while the
 * options were parsed, since it converts the stored text again without reporting errors.
 */
#include "tools/kel-box-emu/box_logs_report.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <charconv>
#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

#include "common/text/json_escape.h"
#include "tools/emu-support/http_service_loop.h"

namespace kel::boxemu {
namespace {

// Adds the surrounding quotes, so callers pass raw text and must not quote or escape it
// themselves.
std::string json_string(const std::string& text) { return "\"" + kel::driver::json_escape(text) + "\""; }

// Chunk sizes are bare hexadecimal without a prefix, so 26 becomes "1a". The buffer holds the 16
// digits of a 64-bit size and the terminator.
std::string hex(size_t n) {
  char text[24];
  std::snprintf(text, sizeof text, "%zx", n);
  return text;
}

// One send may take only part of the bytes, so the loop drops what was taken and goes on. Any
// error ends it with false; empty input succeeds without a send. MSG_NOSIGNAL turns a closed peer
// into an error return instead of a SIGPIPE that would end the process.
bool send_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    bytes.remove_prefix(size_t(n));
  }
  return true;
}

}  // namespace

std::string box_logs_report_usage() {
  return "  --report-node ID          /api/v1/logs answers a report object with this node_id (and the\n"
         "                            --report-* members below)\n"
         "  --report-boot-id TEXT, --report-timestamp TEXT, --report-event TEXT, --report-log TEXT,\n"
         "  --report-err TEXT, --report-dmesg TEXT, --report-crash TEXT  members of the report\n"
         "  --report-file PATH        the report body is this file's bytes\n"
         "  --logs-reply KIND         how /api/v1/logs answers the report: plain, empty (closes without a\n"
         "                            byte) or chunked\n"
         "  --push-report HOST:PORT   POST the report to a report listener, print its answer and exit\n"
         "  --push-from ADDR          the local address the push leaves from\n"
         "  --push-framing KIND       length (one send), split (header and body in separate packets) or\n"
         "                            nolength (no Content-Length)\n";
}

// The rows keep the pointer, so *out must stay in place for as long as the table is used.
emu::OptionTable box_logs_report_options(BoxLogsReport* out) {
  // A member of the report: giving one scripts the report.
  const auto member = [out](std::string_view name, std::string* to) {
    // The inner function copies both pointers because it runs after this helper has returned.
    return emu::CommandOption{{name}, emu::OptionValue::kRequired, [out, to](std::string_view value, std::string*) {
                                *to = std::string(value);
                                // The flag is needed because node_id has a default text, so the
                                // members alone cannot show that a report was asked for.
                                out->scripted = true;
                                return true;
                              }};
  };
  return {
      member("--report-node", &out->node_id),
      member("--report-boot-id", &out->boot_id),
      member("--report-timestamp", &out->timestamp),
      member("--report-event", &out->event_type),
      member("--report-log", &out->stagebox_log),
      member("--report-err", &out->stagebox_err),
      member("--report-dmesg", &out->dmesg),
      member("--report-crash", &out->crash_log),
      member("--report-file", &out->file),
      {{"--logs-reply"}, emu::OptionValue::kRequired,
       [out](std::string_view value, std::string* why) {
         // Choosing a reply kind is enough to script a report, which then carries the default
         // node_id. The push options leave this flag alone.
         out->scripted = true;
         if (value == "plain") out->reply = BoxLogsReport::Reply::kPlain;
         else if (value == "empty") out->reply = BoxLogsReport::Reply::kEmpty;
         else if (value == "chunked") out->reply = BoxLogsReport::Reply::kChunked;
         else return *why = "not plain, empty or chunked", false;
         return true;
       }},
      {{"--push-report"}, emu::OptionValue::kRequired,
       [out](std::string_view value, std::string* why) {
         // inet_pton needs a terminated string, hence the copy of the part before the colon. The
         // port is parsed as 16 bits, so 70000 is refused as out of range, and 0 is refused
         // separately.
         const size_t colon = value.rfind(':');
         in_addr a{};
         uint16_t port = 0;
         if (colon == std::string_view::npos ||
             ::inet_pton(AF_INET, std::string(value.substr(0, colon)).c_str(), &a) != 1 ||
             std::from_chars(value.data() + colon + 1, value.data() + value.size(), port).ec != std::errc() || port == 0)
           return *why = "not IPV4:PORT", false;
         out->push_to = std::string(value);
         return true;
       }},
      {{"--push-from"}, emu::OptionValue::kRequired,
       [out](std::string_view value, std::string* why) {
         in_addr a{};
         if (::inet_pton(AF_INET, std::string(value).c_str(), &a) != 1) return *why = "not an IPv4 address", false;
         out->push_from = std::string(value);
         return true;
       }},
      {{"--push-framing"}, emu::OptionValue::kRequired,
       [out](std::string_view value, std::string* why) {
         if (value == "length") out->push_framing = BoxLogsReport::PushFraming::kLength;
         else if (value == "split") out->push_framing = BoxLogsReport::PushFraming::kSplit;
         else if (value == "nolength") out->push_framing = BoxLogsReport::PushFraming::kNoLength;
         else return *why = "not length, split or nolength", false;
         return true;
       }},
  };
}

std::string box_logs_report_body(const BoxLogsReport& report) {
  // A named file replaces every member, and its bytes go out unescaped and unchecked. It is read
  // anew on each call, so an edit shows in the next report.
  if (!report.file.empty()) {
    std::ifstream in(report.file, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
  }
  // node_id is written even when empty, which lets each later member start with a comma. With
  // node_id "a" and dmesg "x" the result is {"node_id":"a","dmesg":"x"}.
  std::string body = "{\"node_id\":" + json_string(report.node_id);
  const std::pair<const char*, const std::string*> members[] = {
      {"boot_id", &report.boot_id},       {"timestamp", &report.timestamp},       {"event_type", &report.event_type},
      {"stagebox_log", &report.stagebox_log}, {"stagebox_err", &report.stagebox_err}, {"dmesg", &report.dmesg},
      {"crash_log", &report.crash_log},
  };
  for (const auto& [name, value] : members)
    if (!value->empty()) body += std::string(",\"") + name + "\":" + json_string(*value);
  return body + "}";
}

std::string box_logs_report_reply(const BoxLogsReport& report) {
  if (report.reply == BoxLogsReport::Reply::kEmpty) return {};
  const std::string body = box_logs_report_body(report);
  if (report.reply == BoxLogsReport::Reply::kPlain) return kel::emu::http_reply_bytes(200, "application/json", body);
  // The second chunk takes the odd byte: 25 bytes split into 12 and 13, announced as "c" and "d".
  // The sizes leave out the line break after each chunk, and the chunk of size 0 ends the body.
  const size_t half = body.size() / 2;
  return "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nTransfer-Encoding: chunked\r\nConnection: close\r\n\r\n" +
         hex(half) + "\r\n" + body.substr(0, half) + "\r\n" + hex(body.size() - half) + "\r\n" + body.substr(half) +
         "\r\n0\r\n\r\n";
}

// Needs a push_to that passed the --push-report check: without a number after the colon, std::stoi
// throws.
int push_box_logs_report(const BoxLogsReport& report, std::FILE* out) {
  const size_t colon = report.push_to.rfind(':');
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(uint16_t(std::stoi(report.push_to.substr(colon + 1))));
  ::inet_pton(AF_INET, report.push_to.substr(0, colon).c_str(), &to.sin_addr);
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd >= 0 && !report.push_from.empty()) {
    // The source address has to be set before connect, which would otherwise choose one by the
    // route. The port stays 0, so the system picks a free one.
    sockaddr_in from{};
    from.sin_family = AF_INET;
    ::inet_pton(AF_INET, report.push_from.c_str(), &from.sin_addr);
    ::bind(fd, reinterpret_cast<const sockaddr*>(&from), sizeof from);
  }
  if (fd < 0 || ::connect(fd, reinterpret_cast<const sockaddr*>(&to), sizeof to) != 0) {
    std::fprintf(out, "push: could not connect to %s\n", report.push_to.c_str());
    if (fd >= 0) ::close(fd);
    return 1;
  }
  // Without Nagle's delay a small body sent after the header leaves at once, even while the header
  // is still unacknowledged.
  const int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  const std::string body = box_logs_report_body(report);
  std::string head = "POST /api/v1/report HTTP/1.1\r\nHost: " + report.push_to + "\r\nContent-Type: application/json\r\n";
  if (report.push_framing != BoxLogsReport::PushFraming::kNoLength)
    head += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  head += "Connection: close\r\n\r\n";
  bool sent = true;
  if (report.push_framing == BoxLogsReport::PushFraming::kLength) {
    sent = send_all(fd, head + body);
  } else {
    // Split and nolength share this path. The pause keeps the header and the body from being
    // merged into one packet.
    sent = send_all(fd, head);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    sent = sent && send_all(fd, body);
  }
  // With no length given, the end of the stream marks the end of the body. Only the sending side
  // is closed, so the answer can still be read.
  if (report.push_framing == BoxLogsReport::PushFraming::kNoLength) ::shutdown(fd, SHUT_WR);
  std::string answer;
  char chunk[4096];
  // The 35 seconds bound the whole wait, not each read. Polling in steps of 200 ms lets the loop
  // notice the deadline while the listener is silent. A listener that closes ends the loop early;
  // a failed send skips it.
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(35);
  while (sent && std::chrono::steady_clock::now() < end) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 200) <= 0) continue;
    const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
    if (n <= 0) break;
    answer.append(chunk, size_t(n));
  }
  ::close(fd);
  std::fprintf(out, "%s\n", answer.c_str());
  std::fflush(out);
  // Searching backwards from position 0 is a prefix test. An empty answer fails it and gives 1.
  return answer.rfind("HTTP/1.1 200 ", 0) == 0 ? 0 : 1;
}

}  // namespace kel::boxemu
