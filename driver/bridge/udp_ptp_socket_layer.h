#pragma once
#include "driver/bridge/i_ptp_socket_layer.h"

namespace kel {

// PTP sockets on the system's UDP stack.
class UdpPtpSocketLayer final : public IPtpSocketLayer {
 public:
  // The network service type of PTP traffic: interactive video.
  static constexpr int kServiceType = 3;
  // How long a read may wait when a socket was reported readable but has nothing after all.
  static constexpr uint32_t kReceiveTimeoutUs = 1000;

  int open_socket() override;
  bool bind_to_interface(int fd, const std::string& interface_name) override;
  bool bind_port(int fd, uint16_t port) override;
  bool set_multicast_interface(int fd, uint32_t address) override;
  bool join_group(int fd, uint32_t group, uint32_t interface_address) override;
  bool enable_send_times(int fd) override;
  bool send(int fd, const uint8_t* data, size_t length, uint32_t group, uint16_t port) override;
  int64_t send_timed(int fd, const uint8_t* data, size_t length, uint32_t group, uint16_t port) override;
  int wait_readable(const int* fds, size_t count, int timeout_ms, bool* ready) override;
  long receive(int fd, uint8_t* buffer, size_t capacity, int64_t& kernel_receive_ns) override;
  void close_socket(int fd) override;
};

}  // namespace kel
