/*
 * Drives a ring of echo requests with made-up clock values in nanoseconds, so each expected round
 * trip is plain arithmetic. begin_request hands out a sequence and records its send time;
 * take_reply, or take_reply_datagram with wire bytes, matches a sequence and stores the
 * difference. rtt_ns reads the stored value back, with -1 for unknown. A reply counts only against
 * a request still held in the ring, so the tests begin requests first. The last test runs a sender
 * and a receiver on two threads against one ring.
 */
#include "driver/stagebox/echo_ring.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "common/wire/control_datagram.h"
#include "tests/support/alloc_counter.h"

namespace kel::driver {
namespace {

constexpr int64_t kEchoMs = 1'000'000;
constexpr int64_t kEchoT0 = 50'000'000'000;

// The buffer gets its full size first because write_control is handed only a pointer and no
// length.
std::vector<uint8_t> wire(const ControlDatagram& r) {
  std::vector<uint8_t> b(kControlDatagramSize);
  write_control(r, b.data());
  return b;
}

TEST(EchoRing, ReplyStoresTheRoundTrip) {
  EchoRing ring;
  EXPECT_EQ(ring.rtt_ns(), -1);
  EXPECT_EQ(ring.rtt_us(), -1.0);
  EXPECT_EQ(ring.begin_request(kEchoT0), 1u);
  const auto reply = wire(make_echo_reply(1));
  EXPECT_TRUE(ring.take_reply_datagram(reply.data(), reply.size(), kEchoT0 + 2 * kEchoMs));
  EXPECT_EQ(ring.rtt_ns(), 2 * kEchoMs);
  EXPECT_DOUBLE_EQ(ring.rtt_us(), 2000.0);
}

TEST(EchoRing, DuplicateReplyIsIgnored) {
  EchoRing ring;
  ring.begin_request(kEchoT0);
  EXPECT_TRUE(ring.take_reply(1, kEchoT0 + 3 * kEchoMs));
  // The first reply used up request 1, so the second, which would give 9 ms, is refused and the 3
  // ms stay.
  EXPECT_FALSE(ring.take_reply(1, kEchoT0 + 9 * kEchoMs));
  EXPECT_EQ(ring.rtt_ns(), 3 * kEchoMs);
}

TEST(EchoRing, ReplyToForeignPingStoresNoRtt) {
  EchoRing ring;
  ring.begin_request(kEchoT0);
  // Another host's ping answered to us, a ping addressed to us, and records of other shapes.
  const auto foreign_reply = wire(make_echo_reply(77));
  // The ping carries sequence 1, which is pending, so only its being a request and not a reply can
  // get it refused.
  const auto ping = wire(make_echo_request(1));
  // This one has the pending sequence too and is wrong only by one extra byte at the end.
  auto long_reply = wire(make_echo_reply(1));
  long_reply.push_back(0);
  auto not_kerc = wire(make_echo_reply(1));
  not_kerc[0] = 'X';
  for (const std::vector<uint8_t>* d :
       std::vector<const std::vector<uint8_t>*>{&foreign_reply, &ping, &long_reply, &not_kerc}) {
    EXPECT_FALSE(ring.take_reply_datagram(d->data(), d->size(), kEchoT0 + kEchoMs));
  }
  EXPECT_FALSE(ring.take_reply_datagram(nullptr, 16, kEchoT0 + kEchoMs));
  // Sequences start at 1, so 0 never names a request.
  EXPECT_FALSE(ring.take_reply(0, kEchoT0 + kEchoMs));
  EXPECT_EQ(ring.rtt_ns(), -1);
  // The real reply still matches afterwards.
  EXPECT_TRUE(ring.take_reply(1, kEchoT0 + 4 * kEchoMs));
  EXPECT_EQ(ring.rtt_ns(), 4 * kEchoMs);
}

TEST(EchoRing, ReplyBeforeItsSendTimeIsIgnoredAndKept) {
  EchoRing ring;
  ring.begin_request(kEchoT0);
  // One nanosecond before the send would give a round trip of -1, the very value that means
  // unknown. The refusal leaves the request open, so a reply at the send time itself is still
  // taken, and 0 is a valid round trip.
  EXPECT_FALSE(ring.take_reply(1, kEchoT0 - 1));
  EXPECT_EQ(ring.rtt_ns(), -1);
  EXPECT_TRUE(ring.take_reply(1, kEchoT0));
  EXPECT_EQ(ring.rtt_ns(), 0);
}

TEST(EchoRing, LostReplyMakesTheRoundTripUnknown) {
  EchoRing ring;
  ring.begin_request(kEchoT0);
  ring.take_reply(1, kEchoT0 + kEchoMs);
  ASSERT_EQ(ring.rtt_ns(), kEchoMs);
  ring.begin_request(kEchoT0 + 1000 * kEchoMs);  // answered before: round trip kept
  EXPECT_EQ(ring.rtt_ns(), kEchoMs);
  ring.begin_request(kEchoT0 + 2000 * kEchoMs);  // request 2 never answered
  // Request 2 was still open when request 3 began, so the 1 ms measured by request 1 no longer
  // counts.
  EXPECT_EQ(ring.rtt_ns(), -1);
  EXPECT_EQ(ring.sequence(), 3u);
}

TEST(EchoRing, LateReplyAfterTheRingWrappedIsIgnored) {
  EchoRing ring;
  for (int i = 0; i < 9; ++i) ring.begin_request(kEchoT0 + i * 1000 * kEchoMs);
  EXPECT_EQ(ring.sequence(), 9u);
  EXPECT_FALSE(ring.take_reply(1, kEchoT0 + 9000 * kEchoMs));  // entry 1 now holds request 9
  EXPECT_EQ(ring.rtt_ns(), -1);
  // Request 9 went out in the pass with i = 8, at kEchoT0 + 8000 ms, so this reply is 5 ms old.
  EXPECT_TRUE(ring.take_reply(9, kEchoT0 + 8000 * kEchoMs + 5 * kEchoMs));
  EXPECT_EQ(ring.rtt_ns(), 5 * kEchoMs);
  EXPECT_TRUE(ring.take_reply(2, kEchoT0 + 1000 * kEchoMs + 7 * kEchoMs));  // still in the ring
  // The reply accepted last sets the round trip, even though request 2 is older than request 9.
  EXPECT_EQ(ring.rtt_ns(), 7 * kEchoMs);
}

TEST(EchoRing, RequestIsDueOnceASecondHasPassed) {
  EchoRing ring;
  ring.begin_request(kEchoT0);
  EXPECT_EQ(ring.last_request_ns(), kEchoT0);
  // The limit is inclusive: 999 ms is too early, exactly 1000 ms is due.
  EXPECT_FALSE(ring.request_due(kEchoT0 + 999 * kEchoMs));
  EXPECT_TRUE(ring.request_due(kEchoT0 + 1000 * kEchoMs));
}

TEST(EchoRing, RequestsAndRepliesAllocateNothing) {
  EchoRing ring;
  // Built before the counter starts, because wire allocates a vector. The results below go into
  // locals and are checked after the count for the same reason.
  const auto reply = wire(make_echo_reply(1));
  kel::test::AllocationCounter counter;
  const uint32_t seq = ring.begin_request(kEchoT0);
  const bool taken = ring.take_reply_datagram(reply.data(), reply.size(), kEchoT0 + kEchoMs);
  EXPECT_EQ(counter.count(), 0u);
  EXPECT_EQ(seq, 1u);
  EXPECT_TRUE(taken);
}

// Send time of request s in the concurrent test: irregular, so pairing a sequence with another
// request's time would show as a wrong round trip.
int64_t send_time(uint32_t s) { return int64_t((uint64_t(s) * 7919u) % 100'000u) * 1000; }

TEST(EchoRing, ConcurrentSenderAndReceiverNeverPairAReplyWithAnotherRequest) {
  EchoRing ring;
  constexpr uint32_t kRequests = 50'000;
  constexpr uint32_t kLead = 4;  // how far the sender may run ahead of the receiver
  // Send times are distinct multiples of 1000 ns over the 50,000 requests. A reply paired with
  // another request's time would therefore be off by at least 1000 ns and could never show 500.
  constexpr int64_t kRtt = 500;
  std::atomic<uint32_t> last_sent{0};
  std::atomic<uint32_t> last_handled{0};
  std::atomic<bool> done{false};
  std::atomic<uint64_t> wrong{0};
  std::atomic<uint64_t> matched{0};

  std::thread receiver([&] {
    while (!done.load(std::memory_order_acquire)) {
      const uint32_t s = last_sent.load(std::memory_order_acquire);
      // Zero means that nothing has been sent yet, as the first sequence is 1.
      if (s == 0) continue;
      // The newest request, and older ones whose entries the sender may be overwriting now.
      for (uint32_t q : {s, s > 4 ? s - 4 : s, s > 7 ? s - 7 : s}) {
        int64_t rtt = 0;
        if (ring.take_reply(q, send_time(q) + kRtt, &rtt)) {
          matched.fetch_add(1, std::memory_order_relaxed);
          if (rtt != kRtt) wrong.fetch_add(1, std::memory_order_relaxed);
        }
      }
      // -1 is allowed here because a new request makes the round trip unknown when the one before
      // it is unanswered.
      const int64_t seen = ring.rtt_ns();
      if (seen != -1 && seen != kRtt) wrong.fetch_add(1, std::memory_order_relaxed);
      // Stored only after the replies for s were tried; this is what lets a waiting sender go on.
      last_handled.store(s, std::memory_order_release);
    }
  });

  for (uint32_t i = 1; i <= kRequests; ++i) {
    const uint32_t s = ring.begin_request(send_time(i));
    ASSERT_EQ(s, i);
    last_sent.store(s, std::memory_order_release);
    // After sending request 10 the sender waits until request 6 has been handled. Without this
    // brake it could lap the receiver, and hardly any reply would still find its entry.
    while (i > kLead && last_handled.load(std::memory_order_acquire) + kLead < i) {
      std::this_thread::yield();
    }
    const int64_t seen = ring.rtt_ns();
    if (seen != -1 && seen != kRtt) wrong.fetch_add(1, std::memory_order_relaxed);
  }
  // The receiver leaves its loop only on this flag, so it must be set before the join.
  done.store(true, std::memory_order_release);
  receiver.join();
  EXPECT_EQ(wrong.load(), 0u);
  // Guards against an empty pass: with no matches at all, wrong would be 0 too.
  EXPECT_GT(matched.load(), uint64_t(kRequests / 10));
}

}  // namespace
}  // namespace kel::driver
