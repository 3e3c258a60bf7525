#pragma once
// The beacon's UDP socket with every datagram sent from one local address, so that several
// emulators sharing a network namespace are told apart by where their beacons come from.
#include <cstdint>

#include "common/discovery/udp_beacon_socket.h"

namespace kel::boxemu {

class SourcedBeaconSocket final : public IBeaconSocket {
 public:
  // source: the local IPv4 address (network byte order) the datagrams leave from.
  explicit SourcedBeaconSocket(uint32_t source) : source_(source) {}

  bool open(uint16_t port, std::string* error) override { return socket_.open(port, error); }
  bool is_open() const override { return socket_.is_open(); }
  bool join_group(uint32_t group, uint32_t interface_address) override {
    return socket_.join_group(group, interface_address);
  }
  bool set_receive_timeout(uint32_t timeout_us) override { return socket_.set_receive_timeout(timeout_us); }
  // Sends through via's interface (if named) but always from the source address.
  bool send(const uint8_t* data, size_t length, uint32_t address, uint16_t port, const BeaconRoute& via) override {
    return socket_.send(data, length, address, port, BeaconRoute{via.interface_name, source_});
  }
  platform::net::ReceiveStatus receive(uint8_t* buffer, size_t capacity,
                                       platform::net::ReceivedDatagramInfo& info) override {
    return socket_.receive(buffer, capacity, info);
  }
  bool wait_for_datagram(int64_t timeout_ns) override { return socket_.wait_for_datagram(timeout_ns); }
  void wake() override { socket_.wake(); }
  void close() override { socket_.close(); }

 private:
  const uint32_t source_;
  UdpBeaconSocket socket_;
};

}  // namespace kel::boxemu
