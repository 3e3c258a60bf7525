#include "platform/audio_hal_client.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>

#include "platform/paths.h"

namespace kel::platform {
namespace {

constexpr size_t kAudioHalListCap = 64 * 1024;

bool parse_hal_u32(std::string_view text, uint32_t& out) {
  if (text.empty() || text.size() > 10) return false;
  uint64_t v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + static_cast<uint64_t>(c - '0');
  }
  if (v > 0xffffffffULL) return false;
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
  if (path.empty() || path.size() >= sizeof address.sun_path) return -1;
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path, path.data(), path.size());
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return -1;
  // A local stream connect completes at once or fails; a full backlog counts as no server.
  ucred peer{};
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

bool audio_hal_is_served(const std::string& path) {
  const int fd = connect_audio_hal(path);
  if (fd < 0) return false;
  ::close(fd);
  return true;
}

std::vector<AudioHalDevice> query_audio_hal_devices(const std::string& path, int timeout_ms) {
  const int fd = connect_audio_hal(path);
  if (fd < 0) return {};
  std::string text;
  bool whole = false;
  {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    while (text.size() <= kAudioHalListCap) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) break;
      pollfd p{fd, POLLIN, 0};
      const int rc = ::poll(&p, 1, static_cast<int>(left.count()));
      if (rc <= 0) break;
      char buffer[4096];
      const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
      if (n == 0) {
        whole = true;
        break;
      }
      if (n < 0) break;
      text.append(buffer, static_cast<size_t>(n));
    }
  }
  ::close(fd);
  if (!whole || text.size() > kAudioHalListCap) return {};
  return parse_audio_hal_devices(text);
}

}  // namespace kel::platform
