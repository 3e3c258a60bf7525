// The data socket stand-ins on loopback inside the test's network namespace.
#include <arpa/inet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstring>

#include "platform/net/batch_receive.h"
#include "platform/net/data_socket.h"
#include "platform/net/datagram_send.h"

namespace kel::platform::net {
namespace {

// In network byte order, the form in which slots report the source address.
const uint32_t kLoopback = htonl(INADDR_LOOPBACK);

// Like a plain receiver, but with kernel receive timestamps switched on, which the tests below
// expect to find in the slots. An empty blocking receive ends after 20 ms.
DataSocketResult open_on(uint16_t port) {
  DataSocketOptions o;
  o.port = port;
  o.buffer_bytes = 1 << 20;
  o.receive_timeout_us = 20'000;
  o.receive_timestamps = true;
  return open_data_socket(o);
}

TEST(DataSocket, BusyPortIsReportedAsAddressInUse) {
  const DataSocketResult first = open_on(6134);
  ASSERT_GE(first.fd, 0);
  EXPECT_EQ(first.bound_port, 6134);
  // The first socket is still open and holds the port, so the bind step must fail. The result then
  // has no descriptor to close.
  const DataSocketResult second = open_on(6134);
  EXPECT_EQ(second.fd, -1);
  EXPECT_EQ(second.failure, DataSocketFailure::kBind);
  EXPECT_TRUE(second.address_in_use);
  ::close(first.fd);
}

TEST(DataSocket, BatchReceiveTakesQueuedDatagramsWithKernelTimesInOneCall) {
  const DataSocketResult rx = open_on(0);
  const DataSocketResult tx = open_on(0);
  ASSERT_GE(rx.fd, 0);
  ASSERT_GE(tx.fd, 0);
  ASSERT_NE(rx.bound_port, 0);
  for (uint8_t i = 0; i < 3; ++i) {
    // The first payload byte is a sequence number, so the checks below can tell order as well as
    // arrival.
    const uint8_t payload[4] = {i, 1, 2, 3};
    ASSERT_TRUE(send_plain(tx.fd, payload, sizeof payload, kLoopback, rx.bound_port));
  }
  uint8_t buffers[4][64];
  ReceiveSlot slots[4];
  for (int i = 0; i < 4; ++i) slots[i].data = buffers[i], slots[i].capacity = sizeof buffers[i];
  reset_receive_slots(slots, 4);
  // Four slots are offered and three datagrams wait: the call returns the three and does not hold
  // out for a full batch.
  ASSERT_EQ(receive_batch(rx.fd, slots, 4), 3u);
  for (uint8_t i = 0; i < 3; ++i) {
    EXPECT_EQ(slots[i].length, 4u);
    EXPECT_EQ(slots[i].data[0], i);
    EXPECT_EQ(slots[i].source_address, kLoopback);
    // The sender never chose a port, so the slot must show the one the kernel gave it.
    EXPECT_EQ(slots[i].source_port, tx.bound_port);
    EXPECT_EQ(slots[i].time_source, ReceiveTimeSource::kKernel);
    EXPECT_GT(slots[i].receive_time_us, 0);
  }
  reset_receive_slots(slots, 4);
  EXPECT_EQ(receive_batch(rx.fd, slots, 4), 0u) << "the receive time-out ends an empty wait";
  ::close(rx.fd);
  ::close(tx.fd);
}

TEST(DataSocket, QueuedReceiveTakesWhatIsWaitingAndReturnsZeroWhenNothingIs) {
  const DataSocketResult rx = open_on(0);
  const DataSocketResult tx = open_on(0);
  ASSERT_GE(rx.fd, 0);
  ASSERT_GE(tx.fd, 0);
  uint8_t buffers[4][64];
  ReceiveSlot slots[4];
  for (int i = 0; i < 4; ++i) slots[i].data = buffers[i], slots[i].capacity = sizeof buffers[i];
  reset_receive_slots(slots, 4);
  EXPECT_EQ(receive_queued(rx.fd, slots, 4), 0u) << "an empty queue gives nothing";
  // Six datagrams for four slots: the first receive takes 0 to 3, the second takes 4 and 5, and
  // the third finds the queue empty.
  for (uint8_t i = 0; i < 6; ++i) {
    const uint8_t payload[4] = {i, 1, 2, 3};
    ASSERT_TRUE(send_plain(tx.fd, payload, sizeof payload, kLoopback, rx.bound_port));
  }
  // Loopback delivers within the send call, so all six are queued before the first receive.
  ASSERT_EQ(receive_queued(rx.fd, slots, 4), 4u);
  for (uint8_t i = 0; i < 4; ++i) {
    EXPECT_EQ(slots[i].data[0], i);
    EXPECT_EQ(slots[i].time_source, ReceiveTimeSource::kKernel);
  }
  reset_receive_slots(slots, 4);
  ASSERT_EQ(receive_queued(rx.fd, slots, 4), 2u) << "the rest, without waiting for a full batch";
  EXPECT_EQ(slots[0].data[0], 4);
  EXPECT_EQ(slots[1].data[0], 5);
  reset_receive_slots(slots, 4);
  EXPECT_EQ(receive_queued(rx.fd, slots, 4), 0u);
  // A negative descriptor gives the same zero as an empty queue, so the count alone does not tell
  // the two apart.
  EXPECT_EQ(receive_queued(-1, slots, 4), 0u);
  ::close(rx.fd);
  ::close(tx.fd);
}

TEST(DataSocket, CutDatagramHasLengthZero) {
  const DataSocketResult rx = open_on(0);
  const DataSocketResult tx = open_on(0);
  uint8_t big[100] = {};
  ASSERT_TRUE(send_plain(tx.fd, big, sizeof big, kLoopback, rx.bound_port));
  uint8_t small[16];
  ReceiveSlot slot;
  slot.data = small;
  slot.capacity = sizeof small;
  // The 100-byte datagram does not fit the 16-byte slot. It still counts as received, but its
  // length is 0, so a reader cannot mistake the first 16 bytes for a whole message.
  ASSERT_EQ(receive_batch(rx.fd, &slot, 1), 1u);
  EXPECT_EQ(slot.length, 0u);
  ::close(rx.fd);
  ::close(tx.fd);
}

TEST(DataSocket, SourceAddressSendFallsBackWhenTheAddressIsNotLocal) {
  const DataSocketResult rx = open_on(0);
  const DataSocketResult tx = open_on(0);
  const uint8_t payload[8] = {1};
  // Loopback is a local address here, so naming it as the source works. This shows that the
  // fallback below comes from the address and not from the call itself.
  EXPECT_EQ(send_from_source(tx.fd, payload, sizeof payload, kLoopback, rx.bound_port, kLoopback),
            SourceSendResult::kSent);
  // inet_addr already gives network byte order, so no htonl is needed.
  const uint32_t foreign = inet_addr("203.0.113.7");
  EXPECT_EQ(send_from_source(tx.fd, payload, sizeof payload, kLoopback, rx.bound_port, foreign),
            SourceSendResult::kFallback);
  ::close(rx.fd);
  ::close(tx.fd);
}

TEST(DataSocket, InterfaceTieAndLocalAddressProbe) {
  const DataSocketResult s = open_on(0);
  ASSERT_GE(s.fd, 0);
  const uint32_t lo = if_nametoindex("lo");
  ASSERT_NE(lo, 0u);
  EXPECT_TRUE(bind_socket_to_interface(s.fd, lo));
  // Index 0, which if_nametoindex keeps for "no such interface", is accepted as well, even after
  // the socket was tied to lo.
  EXPECT_TRUE(bind_socket_to_interface(s.fd, 0));
  EXPECT_EQ(local_address_toward(kLoopback, 6138), kLoopback);
  // With no destination address there is no local address to report, and the probe answers 0.
  EXPECT_EQ(local_address_toward(0, 6138), 0u);
  ::close(s.fd);
}

}  // namespace
}  // namespace kel::platform::net
