/*
 * Sends datagrams from a UdpBridgeSocketLayer to its own receive socket over loopback, to check
 * batch order, source address, kernel receive time and the results for a refused datagram and an
 * empty queue. SelfLink opens both sockets and keeps the address that the sends go to; a test must
 * check ready first.
 */
#include <arpa/inet.h>
#include <netinet/in.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "driver/bridge/udp_bridge_socket_layer.h"

namespace kel::driver {
namespace {

namespace pn = platform::net;

// Both sockets of one layer open, the receive one bound to an ephemeral port and streaming.
struct SelfLink {
  UdpBridgeSocketLayer layer;
  BridgeEndpoint self;
  bool ready = false;
  SelfLink() {
    uint16_t port = 0;
    // Port 0 lets the system choose; bind_receive reports the choice through port, which self then
    // needs.
    ready = layer.open_send() && layer.open_receive() && layer.bind_receive(0, &port);
    layer.configure_streaming();
    self = BridgeEndpoint{htonl(INADDR_LOOPBACK), port};
  }
};

TEST(UdpBridgeSocketLayerNet, ABatchSentGoesOutInOrderAndComesBackInBatchesWithSourceAndKernelTime) {
  SelfLink link;
  ASSERT_TRUE(link.ready);
  constexpr size_t kCount = 20;
  std::vector<std::vector<uint8_t>> datagrams;
  pn::OutgoingDatagram out[kCount];
  for (size_t i = 0; i < kCount; ++i) {
    datagrams.emplace_back(100 + i, uint8_t(i));
    // The pointer stays valid when datagrams grows, since moving the inner vectors keeps their
    // heap buffers.
    out[i] = {datagrams[i].data(), datagrams[i].size()};
  }
  ASSERT_EQ(link.layer.send_batch(out, kCount, link.self), kCount);

  std::vector<uint8_t> room(pn::kMaxReceiveBatch * 512);
  pn::ReceiveSlot slots[pn::kMaxReceiveBatch];
  // The largest datagram is 119 bytes, so 512 a slot truncates none.
  for (size_t i = 0; i < pn::kMaxReceiveBatch; ++i) slots[i] = {room.data() + i * 512, 512};
  std::vector<std::vector<uint8_t>> received;
  size_t calls = 0;
  while (received.size() < kCount && calls < kCount) {
    const size_t got = link.layer.receive_batch(slots, pn::kMaxReceiveBatch);
    ++calls;
    ASSERT_GT(got, 0u) << "nothing within the receive time-out after " << received.size();
    for (size_t i = 0; i < got; ++i) {
      EXPECT_EQ(slots[i].source_address, htonl(INADDR_LOOPBACK));
      EXPECT_EQ(slots[i].time_source, pn::ReceiveTimeSource::kKernel);
      EXPECT_GT(slots[i].receive_time_us, 0);
      received.emplace_back(slots[i].data, slots[i].data + slots[i].length);
    }
  }
  EXPECT_EQ(received, datagrams);
  EXPECT_LT(calls, kCount);  // all were queued: the receives took several at once
}

TEST(UdpBridgeSocketLayerNet, ABatchStopsAtTheFirstDatagramTheSystemRefuses) {
  SelfLink link;
  ASSERT_TRUE(link.ready);
  // 70000 bytes exceed what one UDP datagram can carry over IPv4, so the second send fails and the
  // result counts only the one before it.
  std::vector<uint8_t> small(64, 1), huge(70000, 2);
  const pn::OutgoingDatagram out[] = {{small.data(), small.size()}, {huge.data(), huge.size()}, {small.data(), small.size()}};
  EXPECT_EQ(link.layer.send_batch(out, 3, link.self), 1u);
}

TEST(UdpBridgeSocketLayerNet, NothingQueuedEndsTheBatchReceiveAtTheTimeOut) {
  SelfLink link;
  ASSERT_TRUE(link.ready);
  uint8_t buffer[64];
  pn::ReceiveSlot slot{buffer, sizeof buffer};
  EXPECT_EQ(link.layer.receive_batch(&slot, 1), 0u);
}

}  // namespace
}  // namespace kel::driver
