#include "driver/stagebox/echo_ring.h"

#include "common/wire/control_datagram.h"

namespace kel::driver {

bool EchoRing::request_due(int64_t now_ns) const {
  return now_ns - last_echo_sent_.load(std::memory_order_relaxed) >= kRequestIntervalNs;
}

uint32_t EchoRing::begin_request(int64_t now_ns) {
  last_echo_sent_.store(now_ns, std::memory_order_relaxed);
  const uint32_t current = echo_seq_.load(std::memory_order_relaxed);
  if (current != 0 &&
      slots_[current % kSlots].sequence.load(std::memory_order_acquire) == current) {
    rtt_ns_.store(-1, std::memory_order_relaxed);
  }
  uint32_t next = current + 1;
  if (next == 0) next = 1;  // 0 marks a free entry
  Slot& slot = slots_[next % kSlots];
  // Invalidate first, so a reply to the entry's old sequence can no longer take it, then publish
  // the time before the new sequence.
  slot.sequence.store(0, std::memory_order_relaxed);
  slot.sent_ns.store(now_ns, std::memory_order_release);
  slot.sequence.store(next, std::memory_order_release);
  echo_seq_.store(next, std::memory_order_relaxed);
  return next;
}

bool EchoRing::take_reply(uint32_t sequence, int64_t now_ns, int64_t* rtt_ns) {
  if (sequence == 0) return false;
  Slot& slot = slots_[sequence % kSlots];
  uint32_t expected = slot.sequence.load(std::memory_order_acquire);
  if (expected != sequence) return false;
  // Seeing a newer time here means the sender has already invalidated the entry, so the
  // exchange below fails; a successful exchange pairs the sequence with its own time.
  const int64_t sent = slot.sent_ns.load(std::memory_order_acquire);
  if (now_ns < sent) return false;
  if (!slot.sequence.compare_exchange_strong(expected, 0, std::memory_order_acq_rel)) return false;
  const int64_t rtt = now_ns - sent;
  rtt_ns_.store(rtt, std::memory_order_relaxed);
  if (rtt_ns != nullptr) *rtt_ns = rtt;
  return true;
}

bool EchoRing::take_reply_datagram(const uint8_t* data, size_t length, int64_t now_ns) {
  ControlDatagram record;
  if (parse_control(data, length, &record) != ControlParseStatus::Ok) return false;
  if (!record.is(ControlType::EchoReply)) return false;
  return take_reply(record.low(), now_ns);
}

double EchoRing::rtt_us() const {
  const int64_t rtt = rtt_ns();
  return rtt < 0 ? -1.0 : double(rtt) / 1000.0;
}

}  // namespace kel::driver
