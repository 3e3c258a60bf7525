// Batch sends on loopback inside the test's network namespace.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "platform/net/batch_receive.h"
#include "platform/net/batch_send.h"
#include "platform/net/data_socket.h"

namespace kel::platform::net {
namespace {

// Addresses go into send_batch and come back in the slots in network byte order, so the constant
// is converted once here.
const uint32_t kBatchLoopback = htonl(INADDR_LOOPBACK);

// Port 0 lets the kernel pick a free port, which the tests then read from bound_port. The 1 MiB
// buffer matters because a test sends its whole batch before it reads anything, and the 20 ms
// receive time-out is what lets drain finish.
DataSocketResult open_batch_socket(uint16_t port) {
  DataSocketOptions o;
  o.port = port;
  o.buffer_bytes = 1 << 20;
  o.receive_timeout_us = 20'000;
  return open_data_socket(o);
}

// Owns both sockets for one test. The destructor closes them even when an ASSERT leaves the test
// early.
struct BatchPair {
  DataSocketResult rx = open_batch_socket(0);
  DataSocketResult tx = open_batch_socket(0);
  ~BatchPair() {
    ::close(rx.fd);
    ::close(tx.fd);
  }
  // Every datagram queued at the receiver, each with its sender's address.
  std::vector<std::vector<uint8_t>> drain(std::vector<uint32_t>* sources = nullptr) {
    std::vector<std::vector<uint8_t>> out;
    uint8_t buffers[16][2048];
    ReceiveSlot slots[16];
    for (int i = 0; i < 16; ++i) slots[i].data = buffers[i], slots[i].capacity = sizeof buffers[i];
    for (;;) {
      // The same 16 slots serve every round, so they are reset before each call.
      reset_receive_slots(slots, 16);
      const size_t got = receive_batch(rx.fd, slots, 16);
      for (size_t i = 0; i < got; ++i) {
        out.emplace_back(slots[i].data, slots[i].data + slots[i].length);
        if (sources != nullptr) sources->push_back(slots[i].source_address);
      }
      // A short batch does not end the loop; only a receive that gives nothing does. Five queued
      // datagrams therefore cost at least two calls, the last one waiting out the time-out.
      if (got == 0) return out;
    }
  }
};

// count datagrams of rising lengths, datagram i filled with i.
std::vector<std::vector<uint8_t>> numbered_datagrams(size_t count) {
  std::vector<std::vector<uint8_t>> out;
  // Datagram 3 is 103 bytes of value 3. The fill byte wraps after 255 but the length keeps rising,
  // so a lost, swapped or joined datagram still shows up when the lists are compared.
  for (size_t i = 0; i < count; ++i) out.emplace_back(100 + i, uint8_t(i));
  return out;
}

// The views point into the given vectors and copy nothing, so bytes must stay alive and unchanged
// until the send is over.
std::vector<OutgoingDatagram> batch_views_of(const std::vector<std::vector<uint8_t>>& bytes) {
  std::vector<OutgoingDatagram> out;
  for (const auto& b : bytes) out.push_back(OutgoingDatagram{b.data(), b.size()});
  return out;
}

TEST(BatchSend, DatagramsArriveWholeAndInOrderFromOneCall) {
  BatchPair p;
  ASSERT_GE(p.rx.fd, 0);
  ASSERT_GE(p.tx.fd, 0);
  const auto bytes = numbered_datagrams(5);
  const auto views = batch_views_of(bytes);
  const BatchSendResult r = send_batch(p.tx.fd, views.data(), views.size(), kBatchLoopback, p.rx.bound_port, 0);
  EXPECT_EQ(r.sent, 5u);
  EXPECT_EQ(r.calls, 1u);
  EXPECT_EQ(r.stop, SourceSendResult::kSent);
  // Comparing the whole lists checks number, lengths, contents and order at once.
  EXPECT_EQ(p.drain(), bytes);
}

TEST(BatchSend, LongBatchTakesOneCallPerFullBatchAndKeepsTheOrder) {
  BatchPair p;
  ASSERT_GE(p.rx.fd, 0);
  // Two full batches and a rest of three make three calls, with the order kept across the call
  // boundaries.
  const auto bytes = numbered_datagrams(2 * kMaxSendBatch + 3);
  const auto views = batch_views_of(bytes);
  const BatchSendResult r = send_batch(p.tx.fd, views.data(), views.size(), kBatchLoopback, p.rx.bound_port, 0);
  EXPECT_EQ(r.sent, bytes.size());
  EXPECT_EQ(r.calls, 3u);
  EXPECT_EQ(p.drain(), bytes);
}

TEST(BatchSend, LocalSourceAddressIsTheSenderTheReceiverSees) {
  BatchPair p;
  ASSERT_GE(p.rx.fd, 0);
  const auto bytes = numbered_datagrams(3);
  const auto views = batch_views_of(bytes);
  const uint32_t source = htonl(0x7F000005);  // 127.0.0.5, local on lo
  const BatchSendResult r = send_batch(p.tx.fd, views.data(), views.size(), kBatchLoopback, p.rx.bound_port, source);
  EXPECT_EQ(r.sent, 3u);
  EXPECT_EQ(r.calls, 1u);
  std::vector<uint32_t> sources;
  EXPECT_EQ(p.drain(&sources), bytes);
  // Each of the three datagrams must carry the chosen source, not just the first one.
  EXPECT_EQ(sources, std::vector<uint32_t>(3, source));
}

TEST(BatchSend, SourceTheSystemRefusesAsksForAPlainSendAndSendsNothing) {
  BatchPair p;
  ASSERT_GE(p.rx.fd, 0);
  const auto bytes = numbered_datagrams(3);
  const auto views = batch_views_of(bytes);
  const uint32_t foreign = htonl(0x0A630001);  // 10.99.0.1, not an address of this namespace
  const BatchSendResult r = send_batch(p.tx.fd, views.data(), views.size(), kBatchLoopback, p.rx.bound_port, foreign);
  EXPECT_EQ(r.sent, 0u);
  EXPECT_EQ(r.stop, SourceSendResult::kFallback);
  // The drain waits out the receive time-out before it reports an empty queue, so a datagram that
  // did get out would be seen here.
  EXPECT_TRUE(p.drain().empty());
}

TEST(BatchSend, EmptyDatagramStopsTheBatchAfterTheOnesBeforeIt) {
  BatchPair p;
  ASSERT_GE(p.rx.fd, 0);
  auto bytes = numbered_datagrams(4);
  auto views = batch_views_of(bytes);
  // Only the view is emptied; bytes[2] keeps its 102 bytes. Views 0 and 1 go out, and view 3 must
  // stay unsent although it is valid, which is why the expected list is cut to two below.
  views[2].length = 0;
  const BatchSendResult r = send_batch(p.tx.fd, views.data(), views.size(), kBatchLoopback, p.rx.bound_port, 0);
  EXPECT_EQ(r.sent, 2u);
  EXPECT_EQ(r.stop, SourceSendResult::kFailed);
  bytes.resize(2);
  EXPECT_EQ(p.drain(), bytes);
}

TEST(BatchSend, ClosedOrMissingSocketSendsNothing) {
  const auto bytes = numbered_datagrams(2);
  const auto views = batch_views_of(bytes);
  const BatchSendResult none = send_batch(-1, views.data(), views.size(), kBatchLoopback, 9, 0);
  EXPECT_EQ(none.sent, 0u);
  EXPECT_EQ(none.stop, SourceSendResult::kFailed);
  const int fd = open_batch_socket(0).fd;
  ASSERT_GE(fd, 0);
  ::close(fd);
  // Nothing is opened after the close, so the number still names no open descriptor.
  const BatchSendResult closed = send_batch(fd, views.data(), views.size(), kBatchLoopback, 9, 0);
  EXPECT_EQ(closed.sent, 0u);
  EXPECT_EQ(closed.stop, SourceSendResult::kFailed);
  // With a count of zero even a closed descriptor gives kSent and no calls: an empty batch has
  // nothing that could fail.
  const BatchSendResult empty = send_batch(fd, views.data(), 0, kBatchLoopback, 9, 0);
  EXPECT_EQ(empty.sent, 0u);
  EXPECT_EQ(empty.calls, 0u);
  EXPECT_EQ(empty.stop, SourceSendResult::kSent);
}

}  // namespace
}  // namespace kel::platform::net
