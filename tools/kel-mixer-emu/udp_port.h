#pragma once
// The emulator's UDP socket: bound to one local address and port, read without blocking after a
// bounded wait; every datagram to the bridge leaves through it.
#include <cstddef>
#include <cstdint>
#include <string>

#include "tools/kel-mixer-emu/endpoint.h"
#include "tools/kel-mixer-emu/i_datagram_out.h"

namespace kel::mixeremu {

class UdpPort : public IDatagramOut {
 public:
  UdpPort() = default;
  ~UdpPort() override;
  UdpPort(const UdpPort&) = delete;
  UdpPort& operator=(const UdpPort&) = delete;

  // Opens and binds the socket to address:port (address 0: every local address); false with an
  // error text.
  bool open(uint32_t address, uint16_t port, std::string* error);
  void close();
  bool is_open() const { return fd_ >= 0; }
  uint16_t port() const { return port_; }

  // Waits at most timeout_ns for a datagram; false when none came (or on a signal).
  bool wait_readable(int64_t timeout_ns) const;
  // Takes one waiting datagram without blocking; false when none is waiting. Longer datagrams
  // than capacity are cut (length tells the stored bytes).
  bool receive(uint8_t* buffer, size_t capacity, size_t* length, Endpoint* from);

  bool send(const uint8_t* data, size_t length, const Endpoint& to) override;

 private:
  int fd_ = -1;
  uint16_t port_ = 0;
};

}  // namespace kel::mixeremu
