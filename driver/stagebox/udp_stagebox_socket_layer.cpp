/*
 * Implements the socket interface by forwarding to the platform's network functions. Opening a
 * data socket adds fixed buffer, timeout and timestamp options and turns a failure into text,
 * which the transport searches to tell a busy port from a final error. The object has no state of
 * its own, so the caller keeps the descriptor and passes it to the later calls.
 */
#include "driver/stagebox/udp_stagebox_socket_layer.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/net/data_socket.h"
#include "platform/net/udp_socket_options.h"

namespace kel::driver {

int UdpStageboxSocketLayer::open_data_socket(uint16_t port, uint16_t* bound_port, std::string* error) {
  if (error != nullptr) error->clear();
  platform::net::DataSocketOptions options;
  options.port = port;
  options.buffer_bytes = kBufferBytes;
  options.receive_timeout_us = kReceiveTimeoutUs;
  options.receive_timestamps = true;
  const platform::net::DataSocketResult r = platform::net::open_data_socket(options);
  // The bound port is written only on success; after a failure *bound_port keeps its old value.
  if (r.fd >= 0) {
    if (bound_port != nullptr) *bound_port = r.bound_port;
    return r.fd;
  }
  if (error != nullptr) {
    if (r.failure == platform::net::DataSocketFailure::kSocket) {
      *error = "socket() failed";
    } else {
      *error = "bind(*:" + std::to_string(port) + ") failed: " + std::strerror(r.error);
      // The transport finds a busy port by the word "занят" in this text. Rewording it without
      // changing kBusyMarker would turn a retryable failure into a final one.
      if (r.address_in_use) {
        *error +=
            " — порт занят на этом хосте (другое устройство этого же плагина, движок KelvaneAudio или чужой "
            "процесс); стейджбокс отдаёт возврат ровно одному хозяину.";
      }
    }
  }
  return -1;
}

void UdpStageboxSocketLayer::close_socket(int fd) { platform::net::close_socket(fd); }

bool UdpStageboxSocketLayer::bind_to_interface(int fd, uint32_t ifindex) {
  return platform::net::bind_socket_to_interface(fd, ifindex);
}

size_t UdpStageboxSocketLayer::receive_batch(int fd, platform::net::ReceiveSlot* slots, size_t n) {
  return platform::net::receive_batch(fd, slots, n);
}

size_t UdpStageboxSocketLayer::receive_queued(int fd, platform::net::ReceiveSlot* slots, size_t n) {
  return platform::net::receive_queued(fd, slots, n);
}

std::vector<net::Ipv4InterfaceAddress> UdpStageboxSocketLayer::up_interfaces() {
  return net::list_up_ipv4_interfaces();
}

uint32_t UdpStageboxSocketLayer::local_address_toward(uint32_t address, uint16_t port) {
  return platform::net::local_address_toward(address, port);
}

uint32_t UdpStageboxSocketLayer::interface_index(const std::string& name) {
  return platform::net::interface_index(name.c_str());
}

std::string UdpStageboxSocketLayer::host_name() {
  // One zeroed byte is held back, so a name cut at 127 characters is still terminated. A failed
  // call gives an empty string.
  char buffer[128] = {};
  if (::gethostname(buffer, sizeof buffer - 1) != 0) return {};
  return buffer;
}

}  // namespace kel::driver
