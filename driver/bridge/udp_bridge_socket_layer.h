/*
 * Keeps one sending and one receiving descriptor as atomics, so they can be loaded in one thread
 * while another opens or closes them. The destructor closes both, which is why copying is deleted.
 * Streaming setup belongs after the bind, because binding sets the receive buffer to the smaller
 * size again.
 */
#pragma once
#include <atomic>

#include "driver/bridge/i_bridge_socket_layer.h"

namespace kel::driver {

// The bridge's sockets on the system's UDP/IPv4 stack.
class UdpBridgeSocketLayer : public IBridgeSocketLayer {
 public:
  static constexpr int kSendBufferBytes = 524288;
  static constexpr int kBindReceiveBufferBytes = 524288;
  // 8 MiB, sixteen times the size used at bind time.
  static constexpr int kStreamingReceiveBufferBytes = 8388608;
  // Bounds a blocking receive to 10 ms.
  static constexpr int kReceiveTimeoutUs = 10000;
  // The upper six bits are the DSCP: 0xB8 >> 2 is 46, expedited forwarding.
  static constexpr int kTypeOfService = 0xB8;

  UdpBridgeSocketLayer() = default;
  ~UdpBridgeSocketLayer() override;
  UdpBridgeSocketLayer(const UdpBridgeSocketLayer&) = delete;
  UdpBridgeSocketLayer& operator=(const UdpBridgeSocketLayer&) = delete;

  bool open_send() override;
  bool open_receive() override;
  bool bind_receive(uint16_t port, uint16_t* bound_port) override;
  std::string pick_interface() override;
  void bind_to_interface(const std::string& name) override;
  void configure_streaming() override;
  void close() override;
  bool send_open() const override { return send_fd_.load(std::memory_order_acquire) >= 0; }
  long send_to(const uint8_t* data, size_t length, const BridgeEndpoint& to) override;
  long receive(uint8_t* buffer, size_t capacity, BridgeEndpoint* from, uint64_t* kernel_us) override;
  size_t send_batch(const platform::net::OutgoingDatagram* datagrams, size_t count, const BridgeEndpoint& to) override;
  size_t receive_batch(platform::net::ReceiveSlot* slots, size_t n) override;

 private:
  // -1 means that no socket is open.
  std::atomic<int> send_fd_{-1};
  std::atomic<int> receive_fd_{-1};
};

}  // namespace kel::driver
