/*
 * Makes one request to the driver over a fresh loopback TCP connection and returns the reply text,
 * empty if no connection is made.
 */
#include "observation/driver_ipc_client.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include "observation/tcp_exchange.h"
#include "platform/net/connect_with_timeout.h"

namespace kel::driver {

std::string fetch_driver_ipc_telemetry(uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return {};
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::string reply;
  // Connecting and exchanging each get the full timeout, so a call may take about 200 ms.
  if (platform::net::connect_with_timeout(fd, address, std::chrono::milliseconds(kDriverIpcTimeoutMs)))
    reply = send_request_with_timeout(fd, kDriverIpcTelemetryRequest, kDriverIpcTimeoutMs, kDriverIpcMaxReply);
  close_fd(fd);
  return reply;
}

}  // namespace kel::driver
