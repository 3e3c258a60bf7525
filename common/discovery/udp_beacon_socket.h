/*
 * Keeps one socket descriptor and one wake signal behind the beacon socket interface, with the
 * descriptor's value alone deciding whether the socket counts as open.
 */
#pragma once
#include "common/discovery/i_beacon_socket.h"
#include "platform/net/wake_signal.h"

namespace kel {

// A beacon socket on the system's UDP stack.
class UdpBeaconSocket final : public IBeaconSocket {
 public:
  UdpBeaconSocket() = default;
  ~UdpBeaconSocket() override;
  // A copy would carry the same descriptor number, and closing it through one object would leave
  // the other holding a stale one.
  UdpBeaconSocket(const UdpBeaconSocket&) = delete;
  UdpBeaconSocket& operator=(const UdpBeaconSocket&) = delete;

  bool open(uint16_t port, std::string* error) override;
  bool is_open() const override { return fd >= 0; }
  bool join_group(uint32_t group, uint32_t interface_address) override;
  bool set_receive_timeout(uint32_t timeout_us) override;
  bool send(const uint8_t* data, size_t length, uint32_t address, uint16_t port, const BeaconRoute& via) override;
  platform::net::ReceiveStatus receive(uint8_t* buffer, size_t capacity,
                                       platform::net::ReceivedDatagramInfo& info) override;
  bool wait_for_datagram(int64_t timeout_ns) override;
  void wake() override { wake_.raise(); }
  void close() override;

 private:
  // Negative means no socket; 0 is a valid descriptor, so is_open() accepts it.
  int fd = -1;
  platform::net::WakeSignal wake_;
};

}  // namespace kel
