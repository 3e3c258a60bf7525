#pragma once
#include <cstddef>
#include <cstdint>
#include <memory>

#include "driver/stagebox/choose_source_route.h"
#include "platform/net/batch_send.h"

namespace kel::driver {

// The datagrams of the packets that leave the transmit thread at one instant, built one after
// another in one buffer so that they go to the system together, with the packet each belongs to
// and whether it was given up. All go to one destination from one source route. Transmit thread
// only; allocates only in the constructor.
class TransmitBatch {
 public:
  static constexpr size_t kDatagrams = 128;
  static constexpr size_t kBytes = 131072;

  // Where the datagrams go.
  struct Target {
    int fd = -1;
    uint64_t endpoint = 0;  // (IPv4 address << 32) | port
    SourceRoute route{};
    bool operator==(const Target&) const = default;
  };

  TransmitBatch();
  TransmitBatch(const TransmitBatch&) = delete;
  TransmitBatch& operator=(const TransmitBatch&) = delete;

  bool empty() const { return count_ == 0; }
  const Target& target() const { return target_; }
  // Whether a packet for target of at most datagrams datagrams and bytes bytes can join the batch.
  bool takes(const Target& target, size_t datagrams, size_t bytes) const;
  // Starts a packet for target (the batch must take it, see takes()).
  void begin_packet(const Target& target);
  // Where the current packet's next datagram is built, and the room from there on.
  uint8_t* tail() { return bytes_.get() + used_; }
  size_t room() const { return kBytes - used_; }
  // Adds the datagram just built at tail() to the current packet.
  void add(size_t length);
  // Drops a started packet that got no datagram.
  void end_packet();

  size_t count() const { return count_; }
  const platform::net::OutgoingDatagram* datagrams() const { return datagrams_; }
  size_t packets() const { return packets_; }
  // Datagrams of packet p.
  size_t packet_datagrams(size_t p) const { return packet_count_[p]; }
  void give_up(size_t datagram) { given_up_[datagram] = 1; }
  // Datagrams of packet p that were given up.
  size_t packet_given_up(size_t p) const;
  // Empties the batch.
  void clear();

 private:
  std::unique_ptr<uint8_t[]> bytes_;
  platform::net::OutgoingDatagram datagrams_[kDatagrams];
  uint8_t given_up_[kDatagrams] = {};
  uint16_t packet_first_[kDatagrams] = {};
  uint16_t packet_count_[kDatagrams] = {};
  size_t used_ = 0;
  size_t count_ = 0;
  size_t packets_ = 0;
  Target target_{};
};

}  // namespace kel::driver
