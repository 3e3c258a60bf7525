/*
 * Speaks both sides of the audio server's line protocol and does the client's socket work. A query
 * formats a request, and exchange_audio_hal connects, sends it and collects the answer until the
 * server closes; the matching parser then turns the text into devices or an IO run. A format
 * function and its parser must change together, since they share separators and field order.
 * Failures come back as an empty list or no value, without a reason.
 */
#include "platform/audio_hal_client.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>

#include "platform/paths.h"

namespace kel::platform {
namespace {

constexpr size_t kAudioHalListCap = 64 * 1024;

bool parse_hal_u64(std::string_view text, uint64_t& out) {
  // Nineteen digits are at most 9999999999999999999, which is below 2^64, so the sum in the loop
  // cannot overflow. Longer texts are refused even when zeros pad them.
  if (text.empty() || text.size() > 19) return false;
  uint64_t v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + static_cast<uint64_t>(c - '0');
  }
  out = v;
  return true;
}

bool parse_hal_u32(std::string_view text, uint32_t& out) {
  uint64_t v = 0;
  if (text.size() > 10 || !parse_hal_u64(text, v) || v > 0xffffffffULL) return false;
  out = static_cast<uint32_t>(v);
  return true;
}

}  // namespace

std::string audio_hal_socket_path() {
  const char* env = std::getenv("KEL_HAL_CLIENTS_SOCKET");
  if (env && *env) return env;
  return paths::tmp_file("kel_hal_clients.sock");
}

std::string format_audio_hal_devices(const std::vector<AudioHalDevice>& devices) {
  std::string text;
  for (const AudioHalDevice& d : devices) {
    std::string name = d.name;
    // A tab or line break in the name would be read as a separator, so each becomes a space.
    for (char& c : name)
      if (c == '\t' || c == '\n' || c == '\r') c = ' ';
    text += (d.running ? "1\t" : "0\t") + std::to_string(d.nominal_rate) + "\t" + std::to_string(d.input_channels) +
            "\t" + std::to_string(d.output_channels) + "\t" + name + "\n";
  }
  return text;
}

std::vector<AudioHalDevice> parse_audio_hal_devices(std::string_view text) {
  std::vector<AudioHalDevice> devices;
  while (!text.empty()) {
    const size_t newline = text.find('\n');
    if (newline == std::string_view::npos) break;  // an unfinished last line is dropped
    std::string_view line = text.substr(0, newline);
    text.remove_prefix(newline + 1);
    std::string_view fields[5];
    size_t n = 0;
    while (n < 4) {
      const size_t tab = line.find('\t');
      if (tab == std::string_view::npos) break;
      fields[n++] = line.substr(0, tab);
      line.remove_prefix(tab + 1);
    }
    // Four tabs are required. What follows the fourth is the name, taken whole, so an empty name
    // is accepted.
    if (n != 4) continue;
    fields[4] = line;
    AudioHalDevice d;
    if (fields[0] != "0" && fields[0] != "1") continue;
    d.running = fields[0] == "1";
    if (!parse_hal_u32(fields[1], d.nominal_rate) || !parse_hal_u32(fields[2], d.input_channels) ||
        !parse_hal_u32(fields[3], d.output_channels))
      continue;
    d.name = std::string(fields[4]);
    devices.push_back(std::move(d));
  }
  return devices;
}

namespace {

// A connected socket to a trusted server at path, or -1.
int connect_audio_hal(const std::string& path) {
  sockaddr_un address{};
  // The path must leave room for its NUL, which the zeroed address already holds.
  if (path.empty() || path.size() >= sizeof address.sun_path) return -1;
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path, path.data(), path.size());
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return -1;
  // A local stream connect completes at once or fails; a full backlog counts as no server.
  ucred peer{};
  // The kernel reports the peer's user id for the connected socket, so another user's process that
  // took over the path is turned away before a request is sent.
  socklen_t peer_len = sizeof peer;
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
      ::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &peer_len) != 0 ||
      (peer.uid != ::getuid() && peer.uid != 0)) {
    ::close(fd);
    return -1;
  }
  return fd;
}

}  // namespace

// Only connects and closes again; no request is sent.
bool audio_hal_is_served(const std::string& path) {
  const int fd = connect_audio_hal(path);
  if (fd < 0) return false;
  ::close(fd);
  return true;
}

namespace {

// Sends request to a trusted server at path and reads its answer until the server closes, within
// timeout_ms and cap bytes; no value when anything fails.
std::optional<std::string> exchange_audio_hal(const std::string& path, const std::string& request, int timeout_ms,
                                              size_t cap) {
  const int fd = connect_audio_hal(path);
  if (fd < 0) return std::nullopt;
  // One deadline covers sending and receiving together, so a server that trickles bytes cannot
  // stretch the wait.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  auto left_ms = [&] {
    return static_cast<int>(
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count());
  };
  size_t sent = 0;
  while (sent < request.size()) {
    const int left = left_ms();
    pollfd p{fd, POLLOUT, 0};
    // poll waits without limit on a negative timeout, so a passed deadline has to end the loop
    // before the call.
    if (left <= 0 || ::poll(&p, 1, left) <= 0) break;
    // MSG_NOSIGNAL turns a write to a closed connection into an error return; otherwise SIGPIPE
    // would end the process by default.
    const ssize_t n = ::send(fd, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) break;
    sent += static_cast<size_t>(n);
  }
  std::string text;
  bool whole = false;
  // Skipped when the request was only partly sent. The loop still runs at exactly cap bytes, so
  // that the server's close can be seen; a read that goes past cap is rejected after the loop.
  while (sent == request.size() && text.size() <= cap) {
    const int left = left_ms();
    if (left <= 0) break;
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, left) <= 0) break;
    char buffer[4096];
    const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    // The close is the only end mark of an answer. A timeout or read error leaves whole false, so
    // a cut answer is never returned as complete.
    if (n == 0) {
      whole = true;
      break;
    }
    if (n < 0) break;
    text.append(buffer, static_cast<size_t>(n));
  }
  ::close(fd);
  if (!whole || text.size() > cap) return std::nullopt;
  return text;
}

// The next space-separated word of text, removed from it.
std::string_view next_word(std::string_view& text) {
  // Without a space, find gives npos and substr takes the whole rest. Two spaces in a row give an
  // empty word, which the number parsers refuse.
  const size_t space = text.find(' ');
  const std::string_view word = text.substr(0, space);
  text.remove_prefix(space == std::string_view::npos ? text.size() : space + 1);
  return word;
}

}  // namespace

std::string format_audio_hal_request(const AudioHalRequest& request) {
  if (request.kind == AudioHalRequest::Kind::kList) return "list\n";
  std::string name = request.device;
  // The request ends at its line break, so the name must not contain one. Spaces may stay because
  // the name comes last.
  for (char& c : name)
    if (c == '\n' || c == '\r') c = ' ';
  return "io_run " + std::to_string(request.max_cycles) + " " + std::to_string(request.time_limit_ms) + " " + name +
         "\n";
}

bool parse_audio_hal_request(std::string_view line, AudioHalRequest* out) {
  AudioHalRequest request;
  const std::string_view verb = next_word(line);
  if (verb == "list" && line.empty()) {
    *out = request;
    return true;
  }
  if (verb != "io_run") return false;
  request.kind = AudioHalRequest::Kind::kIoRun;
  // The words are taken from line in order, cycles before time limit, and || keeps that order.
  if (!parse_hal_u32(next_word(line), request.max_cycles) || !parse_hal_u32(next_word(line), request.time_limit_ms))
    return false;
  if (request.max_cycles == 0 || request.max_cycles > kAudioHalMaxCycles || request.time_limit_ms == 0 ||
      request.time_limit_ms > kAudioHalMaxRunMs || line.empty())
    return false;
  // The rest of the line is the name, spaces included: "io_run 512 1000 USB Audio" gives 512
  // cycles, 1000 ms and "USB Audio".
  request.device = std::string(line);
  *out = std::move(request);
  return true;
}

std::string format_audio_hal_io_run(const AudioHalIoRun& run) {
  // The rate travels as whole millihertz, rounded by the added 0.5: 44100 Hz is sent as 44100000.
  // A rate outside the range, or NaN, is sent as 0, which also keeps the cast within uint64_t.
  std::string text = "ok " + std::to_string(run.rate > 0 && run.rate < 1e7 ? uint64_t(run.rate * 1000.0 + 0.5) : 0) +
                     " " + std::to_string(run.buffer_frames) + "\n";
  for (uint64_t t : run.cycle_ns) text += std::to_string(t) + "\n";
  return text;
}

std::string format_audio_hal_refusal(std::string_view reason) { return "refused " + std::string(reason) + "\n"; }

std::optional<AudioHalIoRun> parse_audio_hal_io_run(std::string_view text) {
  const size_t first_end = text.find('\n');
  if (first_end == std::string_view::npos) return std::nullopt;
  std::string_view head = text.substr(0, first_end);
  text.remove_prefix(first_end + 1);
  // A refusal starts with another word and ends here.
  if (next_word(head) != "ok") return std::nullopt;
  uint64_t millihertz = 0;
  AudioHalIoRun run;
  // The first line must hold exactly these two numbers. "ok 48000000 512" gives 48000 Hz and 512
  // frames.
  if (!parse_hal_u64(next_word(head), millihertz) || !parse_hal_u32(next_word(head), run.buffer_frames) || !head.empty())
    return std::nullopt;
  run.rate = double(millihertz) / 1000.0;
  while (!text.empty()) {
    const size_t end = text.find('\n');
    // A last line without its line end makes the whole answer invalid, unlike the device list,
    // which drops just that line.
    if (end == std::string_view::npos) return std::nullopt;
    uint64_t t = 0;
    if (!parse_hal_u64(text.substr(0, end), t) || run.cycle_ns.size() >= kAudioHalMaxCycles) return std::nullopt;
    run.cycle_ns.push_back(t);
    text.remove_prefix(end + 1);
  }
  return run;
}

std::vector<AudioHalDevice> query_audio_hal_devices(const std::string& path, int timeout_ms) {
  const std::optional<std::string> text =
      exchange_audio_hal(path, format_audio_hal_request(AudioHalRequest{}), timeout_ms, kAudioHalListCap);
  if (!text) return {};
  return parse_audio_hal_devices(*text);
}

std::optional<AudioHalIoRun> run_audio_hal_io(const std::string& path, const std::string& device, uint32_t max_cycles,
                                              uint32_t time_limit_ms) {
  AudioHalRequest request;
  request.kind = AudioHalRequest::Kind::kIoRun;
  request.device = device;
  request.max_cycles = max_cycles;
  request.time_limit_ms = time_limit_ms;
  // The wait is the run's limit, counted as at most 5000 ms, plus 3000 ms: a limit of 2000 waits
  // up to 5000. The cap allows 24 bytes per cycle, enough for a 64-bit number of up to 20 digits
  // and its line end, and 64 bytes for the first line.
  const std::optional<std::string> text = exchange_audio_hal(
      path, format_audio_hal_request(request), static_cast<int>(std::min(time_limit_ms, kAudioHalMaxRunMs)) + 3000,
      kAudioHalMaxCycles * 24 + 64);
  if (!text) return std::nullopt;
  return parse_audio_hal_io_run(*text);
}

}  // namespace kel::platform
