/*
 * Carries one command to the driver over a loopback connection that is opened and closed within
 * the call. A failed socket, connection or receive gives the same empty text, so callers can tell
 * that there was no reply but not why.
 */
#include "cli/commands/driver_command_client.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cstring>
#include <nlohmann/json.hpp>

namespace kel::cli {

std::string driver_command_request(std::string_view command) {
  // Invalid UTF-8 would make the library refuse the text; it becomes U+FFFD instead.
  const std::string body =
      nlohmann::json(std::string(command)).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  return "{\"cmd\":" + body + "}";
}

std::string send_driver_command(const std::string& command) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return {};
  timeval timeout{};
  timeout.tv_sec = 0;
  // 200 ms becomes 200000 microseconds. This field must stay below 1000000, so a time-out of a
  // second or more would have to use tv_sec as well.
  timeout.tv_usec = kDriverIpcTimeoutMs * 1000;
  // The send time-out also bounds connect().
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);

  sockaddr_in driver{};
  driver.sin_family = AF_INET;
  driver.sin_port = htons(kDriverIpcPort);
  driver.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&driver), sizeof driver) != 0) {
    ::close(fd);
    return {};
  }

  const std::string request = driver_command_request(command);
  (void)::send(fd, request.data(), request.size(), MSG_NOSIGNAL);

  char buffer[kDriverReplyMaxBytes + 1];
  const ssize_t received = ::recv(fd, buffer, kDriverReplyMaxBytes, 0);
  ::close(fd);
  if (received <= 0) return {};
  // recv does not end the data with a NUL, so the search is limited to the bytes received. A reply
  // that starts with a NUL comes out empty, just like a failure.
  const size_t length = ::strnlen(buffer, static_cast<size_t>(received));
  return std::string(buffer, length);
}

}  // namespace kel::cli
