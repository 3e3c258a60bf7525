// links: kel_stagebox
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "driver/stagebox/udp_stagebox_transport.h"

// Hands arbitrary datagrams to a claiming transport's receive path, as if the box (or anybody on
// the LAN) had sent them: status, echo replies and audio all the way into the input playout.
namespace {

// Stands in for the network: it holds at most one pending datagram, which the fuzz entry point
// sets before each receive turn.
class OneDatagramSocket final : public kel::driver::IStageboxSocketLayer {
 public:
  int open_data_socket(uint16_t port, uint16_t* bound, std::string*) override {
    *bound = port;
    return 1000;
  }
  void close_socket(int) override {}
  bool bind_to_interface(int, uint32_t) override { return true; }
  // Hands out the pending bytes once: clearing data makes the next call return 0, so a caller that
  // reads until nothing is left stops.
  size_t receive_batch(int, kel::platform::net::ReceiveSlot* slots, size_t n) override {
    if (data == nullptr || n == 0) return 0;
    const size_t len = size < slots[0].capacity ? size : slots[0].capacity;
    std::memcpy(slots[0].data, data, len);
    // A datagram larger than the slot is copied only up to capacity but reported with length 0;
    // with a capacity of 1500, 1501 bytes give 0 and 1500 give 1500.
    slots[0].length = size <= slots[0].capacity ? len : 0;
    slots[0].source_address = source;
    data = nullptr;
    return 1;
  }
  std::vector<kel::net::Ipv4InterfaceAddress> up_interfaces() override { return {}; }
  uint32_t local_address_toward(uint32_t, uint16_t) override { return 0x0100007F; }
  uint32_t interface_index(const std::string&) override { return 0; }
  std::string host_name() override { return "fuzz"; }

  const uint8_t* data = nullptr;
  size_t size = 0;
  uint32_t source = 0x0100007F;
};

// Reports every send as handled and successful without sending anything.
bool swallow(int, const void*, size_t, const kel::driver::udpseam::Destination*, bool* handled, uint32_t) {
  *handled = true;
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace kel::driver;
  static std::shared_ptr<OneDatagramSocket> sockets = std::make_shared<OneDatagramSocket>();
  // Built once and never deleted, so state left by one input carries over to the next.
  static UdpStageboxTransport* transport = [] {
    // Installed before start, so the hook is already in place for anything sent from there on.
    udpseam::test_send_to_hook() = &swallow;
    StageboxTransportCollaborators c;
    c.sockets = sockets;
    c.manual = true;
    auto* t = new UdpStageboxTransport("127.0.0.1", 6138, 6134, c);
    t->link().set_beacon_port(0);
    t->start(48000, 256);
    t->set_claim(true);
    return t;
  }();
  sockets->data = data;
  sockets->size = size;
  transport->receiver().turn(false);
  transport->link().deliver_return_notices();
  float out[256 * 18];
  transport->read_frames(out, 256, 18);
  transport->sender().turn();
  return 0;
}
