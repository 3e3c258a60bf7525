/*
 * Lets a test run a NetworkBridge without a network: BridgeRig joins it to fake sockets, a clock
 * that the test moves and files in a temporary folder. Datagrams the bridge sends are kept until
 * the test drains them with take_sent. Datagrams for the bridge go in through queue and come out
 * of receive or receive_batch, or skip the sockets through from_server. The free functions build
 * and recognise datagrams byte by byte. One mutex guards the queues and the counters are atomic,
 * so bridge threads and the test can share the sockets.
 */
#pragma once
// A network bridge on stand-in sockets and a test clock, driven pass by pass by the test.
#include <arpa/inet.h>

#include <atomic>
#include <chrono>
#include <cerrno>
#include <cstring>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/wire/audio_datagram.h"
#include "common/wire/control_datagram.h"
#include "common/wire/node_status_datagram.h"
#include "driver/bridge/i_bridge_socket_layer.h"
#include "driver/bridge/network_bridge.h"
#include "driver/bridge/send_window.h"
#include "tests/support/captured_log.h"
#include "tests/support/fake_clock.h"
#include "tests/support/temp_dir.h"

namespace kel::test {

// Sockets that record what is sent and hand out what the test queued.
class FakeBridgeSocketLayer : public driver::IBridgeSocketLayer {
 public:
  struct Datagram {
    std::vector<uint8_t> bytes;
    driver::BridgeEndpoint peer;
    uint64_t kernel_us = 0;
  };

  // Each flag makes its call return false with errno set to fail_errno, the way a failed system
  // call reports. They are plain fields, so set them before the bridge's threads run.
  bool fail_send_open = false;
  bool fail_receive_open = false;
  bool fail_bind = false;
  int fail_errno = EADDRINUSE;
  std::atomic<bool> record{true};  // false: sends are only counted (no allocation)
  std::atomic<bool> loopback{false};  // true: audio sent comes back as if the destination echoed it

  bool open_send() override {
    if (fail_send_open) {
      errno = fail_errno;
      return false;
    }
    send_open_ = true;
    return true;
  }
  bool open_receive() override {
    if (fail_receive_open) {
      errno = fail_errno;
      return false;
    }
    receive_open_ = true;
    return true;
  }
  // Reports the requested port as the bound one; a request for port 0 gives back 0, not a free
  // port.
  bool bind_receive(uint16_t port, uint16_t* bound) override {
    if (fail_bind) {
      errno = fail_errno;
      return false;
    }
    if (bound) *bound = port;
    return true;
  }
  std::string pick_interface() override { return {}; }
  void bind_to_interface(const std::string&) override {}
  void configure_streaming() override {}
  // Clears the open flags only. Recorded and queued datagrams stay, so a test can still take them
  // afterwards.
  void close() override {
    send_open_ = false;
    receive_open_ = false;
  }
  bool send_open() const override { return send_open_; }
  bool receive_open() const { return receive_open_; }

  // Reports the full length as sent in every case; a refusal can only be staged through
  // send_batch.
  long send_to(const uint8_t* data, size_t length, const driver::BridgeEndpoint& to) override {
    sent_count_.fetch_add(1);
    // The echo needs more than the 32-byte header, and '2' is the first byte of an audio datagram.
    // queue locks mutex_ itself, so this has to come before the lock below.
    if (loopback.load() && length > 32 && data[0] == '2') queue(std::vector<uint8_t>(data, data + length), to);
    if (record.load()) {
      std::lock_guard<std::mutex> lock(mutex_);
      sent_.push_back(Datagram{std::vector<uint8_t>(data, data + length), to, 0});
    }
    return long(length);
  }
  // Returns -1 when nothing is queued. A datagram longer than capacity is cut to fit and its rest
  // is lost, as with a UDP socket.
  long receive(uint8_t* buffer, size_t capacity, driver::BridgeEndpoint* from, uint64_t* kernel_us) override {
    std::unique_lock<std::mutex> lock(mutex_);
    if (incoming_.empty()) {
      // Unlocked before the sleep so that queue and take_sent are not held up by a waiting
      // receiver.
      lock.unlock();
      std::this_thread::sleep_for(std::chrono::microseconds(200));  // a short receive time-out
      return -1;
    }
    // d refers into the deque, so every field has to be copied out before pop_front.
    Datagram& d = incoming_.front();
    const size_t n = std::min(capacity, d.bytes.size());
    std::memcpy(buffer, d.bytes.data(), n);
    if (from) *from = d.peer;
    if (kernel_us) *kernel_us = d.kernel_us;
    incoming_.pop_front();
    return long(n);
  }

  // Records each call's datagram count, then takes the datagrams as send_to does, up to the one
  // whose index among all batched datagrams is refuse_batched_index.
  size_t send_batch(const platform::net::OutgoingDatagram* datagrams, size_t count,
                    const driver::BridgeEndpoint& to) override {
    {
      // The lock covers the batch record alone: send_to takes the same mutex below, and holding it
      // here would deadlock.
      std::lock_guard<std::mutex> lock(mutex_);
      if (record.load()) batch_sizes_.push_back(count);
    }
    for (size_t i = 0; i < count; ++i) {
      // The refused datagram uses up its index too. With index 3 refused in a first batch of 20,
      // the call returns 3 and batched_ stands at 4, so a caller that goes on after the refused
      // datagram is not refused again.
      if (batched_.fetch_add(1) == refuse_batched_index.load()) return i;
      send_to(static_cast<const uint8_t*>(datagrams[i].data), datagrams[i].length, to);
    }
    return count;
  }
  // Hands out up to n queued datagrams at once (after a short pause when none is queued).
  size_t receive_batch(platform::net::ReceiveSlot* slots, size_t n) override {
    std::unique_lock<std::mutex> lock(mutex_);
    if (incoming_.empty()) {
      lock.unlock();
      std::this_thread::sleep_for(std::chrono::microseconds(200));  // a short receive time-out
      return 0;
    }
    size_t got = 0;
    for (; got < n && !incoming_.empty(); ++got) {
      const Datagram& d = incoming_.front();
      platform::net::ReceiveSlot& slot = slots[got];
      slot.length = std::min(slot.capacity, d.bytes.size());
      std::memcpy(slot.data, d.bytes.data(), slot.length);
      slot.source_address = d.peer.address;
      slot.source_port = d.peer.port;
      slot.receive_time_us = int64_t(d.kernel_us);
      // A kernel_us of 0 stands for no kernel time, and the slot says so instead of passing 0 off
      // as a time stamp.
      slot.time_source = d.kernel_us != 0 ? platform::net::ReceiveTimeSource::kKernel : platform::net::ReceiveTimeSource::kNone;
      incoming_.pop_front();
    }
    return got;
  }
  // The default is an index no test reaches, so nothing is refused.
  std::atomic<uint64_t> refuse_batched_index{UINT64_MAX};  // see send_batch
  std::vector<size_t> batch_sizes() {
    std::lock_guard<std::mutex> lock(mutex_);
    return batch_sizes_;
  }
  size_t queued() {
    std::lock_guard<std::mutex> lock(mutex_);
    return incoming_.size();
  }

  void queue(std::vector<uint8_t> bytes, driver::BridgeEndpoint from, uint64_t kernel_us = 0) {
    std::lock_guard<std::mutex> lock(mutex_);
    incoming_.push_back(Datagram{std::move(bytes), from, kernel_us});
  }
  // The swap leaves sent_ empty, so each call returns just what was sent since the call before.
  // Tests also use it to throw away what start sent.
  std::vector<Datagram> take_sent() {
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<Datagram> out;
    out.swap(sent_);
    return out;
  }
  uint64_t sent_count() const { return sent_count_.load(); }

 private:
  // Guards sent_, incoming_ and batch_sizes_. It is not recursive, so no method may call queue or
  // send_to while holding it.
  std::mutex mutex_;
  bool send_open_ = false;
  bool receive_open_ = false;
  std::vector<Datagram> sent_;
  std::deque<Datagram> incoming_;
  std::atomic<uint64_t> sent_count_{0};
  std::atomic<uint64_t> batched_{0};
  std::vector<size_t> batch_sizes_;
};

// The result is in network byte order, the form in which the tests compare BridgeEndpoint
// addresses.
inline uint32_t ipv4(const char* text) {
  in_addr a{};
  ::inet_pton(AF_INET, text, &a);
  return a.s_addr;
}

// The bytes are the characters of KEL_ in reverse, as a little-endian 32-bit magic lies in memory.
// The size must match exactly.
inline bool is_status(const std::vector<uint8_t>& d) {
  return d.size() == driver::kNodeStatusSize && d[0] == '_' && d[1] == 'L' && d[2] == 'E' && d[3] == 'K';
}
// Here 32 is the header size, so a datagram with a header and no samples passes as well.
inline bool is_audio(const std::vector<uint8_t>& d) {
  return d.size() >= 32 && d[0] == '2' && d[1] == 'L' && d[2] == 'E' && d[3] == 'K';
}

// A 16-byte KERC record.
inline std::vector<uint8_t> kerc(uint16_t type, uint64_t value, uint16_t arg = 0) {
  std::vector<uint8_t> b(driver::kControlDatagramSize);
  driver::write_control(driver::make_control(driver::ControlType(type), value, arg), b.data());
  return b;
}

// A 56-byte KERN record.
inline std::vector<uint8_t> kern(uint16_t channel, bool input, const std::string& name) {
  std::vector<uint8_t> b(56, 0);
  std::memcpy(b.data(), "KERN", 4);
  std::memcpy(b.data() + 4, &channel, 2);
  b[6] = input ? 1 : 0;
  std::memcpy(b.data() + 8, name.data(), std::min<size_t>(name.size(), 48));
  return b;
}

// An audio datagram with the given header fields and samples (copied as they are).
inline std::vector<uint8_t> audio_datagram(uint32_t sequence, uint16_t channels, uint16_t frames,
                                           const std::vector<float>& samples, uint8_t version = 1,
                                           uint16_t first_channel = 0, uint16_t total_channels = 0,
                                           uint64_t timestamp_ns = 0, uint32_t magic = driver::kAudioMagicKel2,
                                           uint8_t flags = 0) {
  driver::AudioDatagramHeader h{};
  h.magic = magic;
  h.sequence = sequence;
  h.timestamp_ns = timestamp_ns;
  h.sample_rate = 48000;
  h.version = version;
  h.flags = flags;
  h.channels = channels;
  h.frames = frames;
  h.first_channel = first_channel;
  h.total_channels = total_channels;
  h.sender_mtu = 1500;
  // The size follows from channels and frames, not from samples: 8 channels of 64 frames give 32 +
  // 8 * 64 * 4 = 2080 bytes. Missing samples stay zero and surplus ones are cut off.
  std::vector<uint8_t> b(32 + size_t(channels) * frames * 4, 0);
  std::memcpy(b.data(), &h, 32);
  if (!samples.empty()) std::memcpy(b.data() + 32, samples.data(), std::min(samples.size() * 4, b.size() - 32));
  return b;
}

// A bridge in manual mode (no threads) on fake sockets, a fake clock and files in a temporary folder.
struct BridgeRig {
  FakeClock clock;
  std::shared_ptr<FakeBridgeSocketLayer> sockets = std::make_shared<FakeBridgeSocketLayer>();
  TempDir dir;
  // Read again through the callback each time the bridge asks, so a test may change the list
  // between passes. It is connected only when peer_source is true.
  std::vector<BeaconPeer> peers;
  bool with_peers = false;
  CapturedLog log;
  // Declared last so that it is destroyed first: its callbacks reach clock and peers through the
  // rig's this pointer, which also means the rig must stay where it was built.
  std::unique_ptr<driver::NetworkBridge> bridge;

  // adjust changes the collaborators before the bridge is made.
  explicit BridgeRig(bool peer_source = false, bool threads = false,
                     const std::function<void(driver::NetworkBridgeCollaborators&)>& adjust = {})
      : with_peers(peer_source) {
    driver::NetworkBridgeCollaborators c;
    c.sockets = sockets;
    c.clock = [this] { return clock.now_ns(); };
    c.rx_depth_path = dir.file("kel_rx_depth");
    c.node_uid_path = dir.file("node_uid");
    c.driver_config_path = dir.file("driver_config.json");
    c.serve_ipc = false;
    c.announce = false;
    c.ptp.ptp_disabled = [] { return true; };
    c.interface_table = [](bool) { return std::shared_ptr<const net::InterfaceTable>(); };
    c.threads = threads;
    c.realtime = false;
    if (peer_source) c.peers = [this] { return peers; };
    // One fixed address counts as wireless, so a test can offer a peer that the choice of server
    // has to pass over.
    c.wireless_subnet = [](uint32_t address) { return address == ipv4("192.168.77.5"); };
    // Runs after all the defaults, so it can replace any of them, and before the constructor reads
    // them.
    if (adjust) adjust(c);
    bridge = std::make_unique<driver::NetworkBridge>(log.log(), c);
  }

  static driver::BridgeConfig config(uint32_t channels = 8, const char* server = "127.0.0.1") {
    driver::BridgeConfig c;
    c.server_ip = server;
    c.channels = channels;
    c.beacon_port = 0;
    return c;
  }

  driver::BridgeEndpoint server() const { return bridge->server_endpoint(); }

  // Hands a datagram to the receive path as if the current server sent it.
  void from_server(const std::vector<uint8_t>& d) { bridge->handle_datagram(d.data(), d.size(), server(), 0); }
};

}  // namespace kel::test
