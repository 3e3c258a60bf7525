#pragma once
#include <atomic>
#include <cstddef>
#include <cstdint>

namespace kel::driver {

// Echo requests in flight and the last round trip of one transport. One sender at a time (the
// transmit thread, or start while the threads are stopped) issues requests; the receive thread
// matches replies. Lock-free and allocation-free; a reply is matched by its sequence, so a stale
// entry is never taken for a new one. Times are steady ns.
class EchoRing {
 public:
  static constexpr size_t kSlots = 8;
  static constexpr int64_t kRequestIntervalNs = 1'000'000'000;

  // True when a second has passed since the last request.
  bool request_due(int64_t now_ns) const;
  // Records a new request sent at now and returns its sequence number (never 0) for the type 13
  // record; an unanswered previous request makes the round trip unknown (-1).
  uint32_t begin_request(int64_t now_ns);
  // Matches a reply to sequence; true when it answered a request still in the ring and sent at
  // or before now: the entry is freed and the round trip stored (also into *rtt_ns when given).
  bool take_reply(uint32_t sequence, int64_t now_ns, int64_t* rtt_ns = nullptr);
  // Matches a received datagram: only a 16-byte KERC echo reply (type 14) counts.
  bool take_reply_datagram(const uint8_t* data, size_t length, int64_t now_ns);

  // The last round trip in ns, -1 when unknown.
  int64_t rtt_ns() const { return rtt_ns_.load(std::memory_order_relaxed); }
  // The last round trip in microseconds, -1.0 when unknown.
  double rtt_us() const;
  // Sequence of the last request, 0 before the first.
  uint32_t sequence() const { return echo_seq_.load(std::memory_order_relaxed); }
  int64_t last_request_ns() const { return last_echo_sent_.load(std::memory_order_relaxed); }

 private:
  struct Slot {
    std::atomic<uint32_t> sequence{0};
    std::atomic<int64_t> sent_ns{0};
  };
  Slot slots_[kSlots];
  std::atomic<uint32_t> echo_seq_{0};
  std::atomic<int64_t> last_echo_sent_{0};
  std::atomic<int64_t> rtt_ns_{-1};

  static_assert(std::atomic<int64_t>::is_always_lock_free);
  static_assert(std::atomic<uint32_t>::is_always_lock_free);
};

}  // namespace kel::driver
