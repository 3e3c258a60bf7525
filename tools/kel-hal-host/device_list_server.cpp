/*
 * Answers one request per connection on a Unix socket, from a single thread of its own. start()
 * binds the socket and launches the thread; loop() accepts one connection at a time and serve()
 * sends either the text last stored by publish() or the IO-run handler's answer. The mutex covers
 * only that text, so publish() may run on another thread meanwhile. A slow handler holds up later
 * clients, which wait in the listen backlog.
 */
#include "tools/kel-hal-host/device_list_server.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>

namespace kel::halhost {

DeviceListServer::~DeviceListServer() { stop(); }

bool DeviceListServer::start(const std::string& path, std::string* error) {
  sockaddr_un address{};
  // The size must stay below the array's so that a terminating zero remains: a 108-byte sun_path
  // takes at most 107 characters.
  if (path.empty() || path.size() >= sizeof address.sun_path) {
    *error = "device list socket path is empty or too long";
    return false;
  }
  struct stat st {};
  // lstat looks at the name itself, so a symbolic link is refused as a non-socket instead of being
  // followed.
  if (::lstat(path.c_str(), &st) == 0) {
    if (!S_ISSOCK(st.st_mode)) {
      *error = path + " exists and is not a socket";
      return false;
    }
    ::unlink(path.c_str());
  }
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path, path.data(), path.size());
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    *error = std::string("device list socket: ") + std::strerror(errno);
    return false;
  }
  // The socket file gets its mode from the umask at bind, so it is closed to group and others from
  // the moment it exists.
  const mode_t old_mask = ::umask(0077);
  const bool bound = ::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
  ::umask(old_mask);
  if (!bound || ::listen(fd, 8) != 0) {
    *error = "device list socket " + path + ": " + std::strerror(errno);
    ::close(fd);
    return false;
  }
  path_ = path;
  listen_fd_ = fd;
  // The descriptor and the flag must be set before the thread starts, because loop() reads both at
  // once.
  running_.store(true);
  thread_ = std::thread([this] { loop(); });
  return true;
}

// The thread is joined before the descriptor is closed, so loop() cannot poll a closed one. An
// idle loop notices the flag within about 100 ms; a connection in progress is finished first. A
// second call finds nothing to join or close.
void DeviceListServer::stop() {
  running_.store(false);
  if (thread_.joinable()) thread_.join();
  if (listen_fd_ >= 0) {
    ::close(listen_fd_);
    ::unlink(path_.c_str());
  }
  listen_fd_ = -1;
}

void DeviceListServer::publish(std::vector<platform::AudioHalDevice> devices) {
  // Formatted outside the lock, so a connection being served waits for no more than the move.
  std::string text = platform::format_audio_hal_devices(devices);
  std::lock_guard<std::mutex> lock(mutex_);
  text_ = std::move(text);
}

void DeviceListServer::loop() {
  while (running_.load(std::memory_order_relaxed)) {
    pollfd p{listen_fd_, POLLIN, 0};
    // The timeout bounds how long stop() waits for an idle thread.
    if (::poll(&p, 1, 100) <= 0) continue;
    const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    ucred peer{};
    socklen_t length = sizeof peer;
    // The kernel supplies the peer's user ID. A process of neither this user nor root is
    // disconnected without an answer.
    const bool trusted = ::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &length) == 0 &&
                         (peer.uid == ::getuid() || peer.uid == 0);
    if (trusted) serve(fd);
    ::close(fd);
  }
}

void DeviceListServer::serve(int fd) {
  // The request line, within 200 ms and 1 KiB.
  std::string line;
  // One deadline for the whole line, so a client that sends single bytes cannot extend it.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(200);
  bool complete = false;
  // Checked before each read of up to 256 bytes, so the line can reach 1023 + 256 = 1279 bytes
  // before the loop gives up.
  while (line.size() < 1024) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
    pollfd p{fd, POLLIN, 0};
    if (left <= 0 || ::poll(&p, 1, static_cast<int>(left)) <= 0) break;
    char buffer[256];
    const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n <= 0) break;
    line.append(buffer, static_cast<size_t>(n));
    const size_t end = line.find('\n');
    if (end != std::string::npos) {
      line.resize(end);
      complete = true;
      break;
    }
  }
  platform::AudioHalRequest request;
  // An incomplete or unreadable request gets no answer, only the close.
  if (!complete || !platform::parse_audio_hal_request(line, &request)) return;
  std::string text;
  if (request.kind == platform::AudioHalRequest::Kind::kList) {
    std::lock_guard<std::mutex> lock(mutex_);
    // Copied so that sending to a slow client does not hold the lock against publish().
    text = text_;
  } else {
    text = io_run_ ? io_run_(request) : platform::format_audio_hal_refusal("unsupported");
  }
  timeval limit{0, 200000};
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
  size_t sent = 0;
  while (sent < text.size()) {
    // May take only part of the text, hence the loop. MSG_NOSIGNAL turns a closed peer into an
    // error return instead of SIGPIPE.
    const ssize_t n = ::send(fd, text.data() + sent, text.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) break;
    sent += static_cast<size_t>(n);
  }
}

}  // namespace kel::halhost
