/*
 * Packs the datagrams of successive packets back to back in one buffer: takes() is asked first,
 * then come begin_packet(), a build at tail() and an add() per datagram, and end_packet().
 */
#include "driver/stagebox/transmit_batch.h"

namespace kel::driver {

TransmitBatch::TransmitBatch() : bytes_(new uint8_t[kBytes]()) {}

bool TransmitBatch::takes(const Target& target, size_t datagrams, size_t bytes) const {
  if (count_ != 0 && !(target == target_)) return false;
  // Neither subtraction can wrap, because add() keeps count_ and used_ within their limits.
  return datagrams <= kDatagrams - count_ && bytes <= kBytes - used_;
}

void TransmitBatch::begin_packet(const Target& target) {
  if (count_ == 0) target_ = target;
  packet_first_[packets_] = uint16_t(count_);
  packet_count_[packets_] = 0;
  ++packets_;
}

void TransmitBatch::add(size_t length) {
  if (packets_ == 0 || count_ == kDatagrams || length > kBytes - used_) return;
  datagrams_[count_] = platform::net::OutgoingDatagram{bytes_.get() + used_, length};
  // clear() leaves old marks in place, so a reused slot has to start unmarked here.
  given_up_[count_] = 0;
  ++count_;
  used_ += length;
  ++packet_count_[packets_ - 1];
}

void TransmitBatch::end_packet() {
  if (packets_ != 0 && packet_count_[packets_ - 1] == 0) --packets_;
}

size_t TransmitBatch::packet_given_up(size_t p) const {
  size_t n = 0;
  for (size_t i = packet_first_[p]; i < size_t(packet_first_[p]) + packet_count_[p]; ++i) n += given_up_[i];
  return n;
}

void TransmitBatch::clear() {
  used_ = 0;
  count_ = 0;
  packets_ = 0;
}

}  // namespace kel::driver
