/*
 * Declares the socket layer a transport creates when its collaborators supply none, together with
 * the fixed options its data sockets are opened with.
 */
#pragma once
#include "driver/stagebox/i_stagebox_socket_layer.h"

namespace kel::driver {

// The system's UDP sockets and interfaces.
class UdpStageboxSocketLayer final : public IStageboxSocketLayer {
 public:
  // 2 MiB, that is 2 * 1024 * 1024 bytes.
  static constexpr int kBufferBytes = 2'097'152;
  // In microseconds, so 20 ms; it matches the longest wait that stopping the transport counts on.
  static constexpr uint32_t kReceiveTimeoutUs = 20'000;

  int open_data_socket(uint16_t port, uint16_t* bound_port, std::string* error) override;
  void close_socket(int fd) override;
  bool bind_to_interface(int fd, uint32_t ifindex) override;
  size_t receive_batch(int fd, platform::net::ReceiveSlot* slots, size_t n) override;
  size_t receive_queued(int fd, platform::net::ReceiveSlot* slots, size_t n) override;
  std::vector<net::Ipv4InterfaceAddress> up_interfaces() override;
  uint32_t local_address_toward(uint32_t address, uint16_t port) override;
  uint32_t interface_index(const std::string& name) override;
  std::string host_name() override;
};

}  // namespace kel::driver
