#pragma once
// A bridge socket layer without sockets: every open, bind and send succeeds, the audio datagrams
// handed to it are counted and dropped, and nothing ever arrives (a receive waits 1 ms, as the
// receive time-out would). Allocates nothing after construction.
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <string>

#include "driver/bridge/i_bridge_socket_layer.h"

namespace kel::test {

class NullBridgeSocketLayer : public driver::IBridgeSocketLayer {
 public:
  bool open_send() override { return true; }
  bool open_receive() override { return true; }
  bool bind_receive(uint16_t port, uint16_t* bound_port) override {
    if (bound_port != nullptr) *bound_port = port;
    return true;
  }
  std::string pick_interface() override { return {}; }
  void bind_to_interface(const std::string&) override {}
  void configure_streaming() override {}
  void close() override {}
  bool send_open() const override { return true; }
  long send_to(const uint8_t* data, size_t length, const driver::BridgeEndpoint&) override {
    if (length > 32 && data[0] == '2') audio_sent.fetch_add(1, std::memory_order_release);
    return long(length);
  }
  long receive(uint8_t*, size_t, driver::BridgeEndpoint*, uint64_t*) override {
    ::usleep(1000);
    return -1;
  }

  std::atomic<uint64_t> audio_sent{0};  // audio datagrams handed to send_to
};

}  // namespace kel::test
