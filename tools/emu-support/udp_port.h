#pragma once
// An emulator's UDP socket: bound to one local address and port, read without blocking after a
// bounded wait, written through the platform's send (optionally from another local address).
#include <cstddef>
#include <cstdint>
#include <string>

#include "tools/emu-support/endpoint.h"
#include "tools/emu-support/i_datagram_out.h"

namespace kel::emu {

class UdpPort : public IDatagramOut {
 public:
  UdpPort() = default;
  ~UdpPort() override;
  UdpPort(const UdpPort&) = delete;
  UdpPort& operator=(const UdpPort&) = delete;

  // Opens and binds the socket to address:port (address 0: every local address; port 0: one the
  // system picks) with send and receive buffers of buffer_bytes, replacing nothing on failure;
  // false with an error text.
  bool open(uint32_t address, uint16_t port, std::string* error, int buffer_bytes = 4 * 1024 * 1024);
  void close();
  bool is_open() const { return fd_ >= 0; }
  // The bound port (the system's choice when opened with port 0).
  uint16_t port() const { return port_; }
  // Makes every datagram leave from this local address (0: the socket's own).
  void set_send_from(uint32_t address) { send_from_ = address; }
  // Swaps the open sockets of two objects.
  void swap(UdpPort& other);

  // Waits at most timeout_ns for a datagram (or a pending socket error) to arrive; false when none
  // came (or on a signal).
  bool wait_readable(int64_t timeout_ns) const;
  // Takes one waiting datagram without blocking; false when none is waiting. Datagrams longer
  // than capacity are cut (length tells the stored bytes).
  bool receive(uint8_t* buffer, size_t capacity, size_t* length, Endpoint* from);

  bool send(const uint8_t* data, size_t length, const Endpoint& to) override;

 private:
  int fd_ = -1;
  uint16_t port_ = 0;
  uint32_t send_from_ = 0;
};

}  // namespace kel::emu
