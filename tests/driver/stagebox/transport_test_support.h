#pragma once
// Fakes for driving a UdpStageboxTransport without sockets or threads: a settable clock, a socket
// layer whose receives come from an inbox the test fills, and a send hook that records every
// datagram the transport sends.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/discovery/beacon_datagram.h"
#include "common/net/interface_table.h"
#include "common/wire/audio_datagram.h"
#include "common/wire/audio_packetizer.h"
#include "common/wire/control_datagram.h"
#include "common/wire/stagebox_status.h"
#include "driver/stagebox/i_stagebox_socket_layer.h"
#include "driver/stagebox/i_transport_clock.h"
#include "driver/stagebox/udp_send_seam.h"
#include "driver/stagebox/udp_stagebox_transport.h"
#include "tests/common/fake_beacon_socket.h"

namespace kel::test {

class FakeTransportClock final : public driver::ITransportClock {
 public:
  int64_t steady_ns() const override { return now_.load(std::memory_order_relaxed); }
  // The wall clock runs at a fixed offset from the steady one once one is set; unknown (0) before.
  int64_t wall_ns() const override {
    const int64_t offset = wall_offset_.load(std::memory_order_relaxed);
    return offset != 0 ? steady_ns() + offset : 0;
  }
  void set_wall_offset_ns(int64_t offset) { wall_offset_.store(offset, std::memory_order_relaxed); }
  void set_ns(int64_t ns) { now_.store(ns, std::memory_order_relaxed); }
  void advance_ms(int64_t ms) { now_.fetch_add(ms * 1'000'000, std::memory_order_relaxed); }

 private:
  std::atomic<int64_t> now_{10'000'000'000};
  std::atomic<int64_t> wall_offset_{0};
};

// One datagram for the transport to receive.
struct Inbound {
  std::vector<uint8_t> bytes;
  uint32_t source = 0;
  uint16_t port = 0;
  int64_t time_us = 1;  // the kernel's receive stamp (wall clock, us)
};

class FakeSocketLayer final : public driver::IStageboxSocketLayer {
 public:
  static constexpr int kFd = 1000;

  int open_data_socket(uint16_t port, uint16_t* bound_port, std::string* error) override {
    ++opens;
    if (busy_opens_left > 0) {
      --busy_opens_left;
      *error = "bind(*:" + std::to_string(port) +
               ") failed: Address already in use — порт занят на этом хосте (другое устройство этого же плагина, "
               "движок KelvaneAudio или чужой процесс); стейджбокс отдаёт возврат ровно одному хозяину.";
      return -1;
    }
    if (fail_socket) {
      *error = "socket() failed";
      return -1;
    }
    *bound_port = port;
    return kFd;
  }
  void close_socket(int fd) override {
    if (fd != -1) ++closes;
  }
  bool bind_to_interface(int, uint32_t ifindex) override {
    bound_interfaces.push_back(ifindex);
    return true;
  }
  size_t receive_batch(int, platform::net::ReceiveSlot* slots, size_t n) override {
    size_t got = 0;
    while (got < n && next < inbox.size()) {
      const Inbound& d = inbox[next++];
      platform::net::ReceiveSlot& s = slots[got++];
      const size_t len = d.bytes.size() < s.capacity ? d.bytes.size() : s.capacity;
      std::memcpy(s.data, d.bytes.data(), len);
      s.length = d.bytes.size() <= s.capacity ? len : 0;
      s.source_address = d.source;
      s.source_port = d.port;
      s.time_source = platform::net::ReceiveTimeSource::kKernel;
      s.receive_time_us = d.time_us;
    }
    return got;
  }
  std::vector<net::Ipv4InterfaceAddress> up_interfaces() override {
    if (on_route_query) on_route_query();
    return interfaces;
  }
  uint32_t local_address_toward(uint32_t, uint16_t) override { return probed_address; }
  uint32_t interface_index(const std::string& name) override {
    const auto it = indexes.find(name);
    return it == indexes.end() ? 0 : it->second;
  }
  std::string host_name() override { return host; }

  // Test side (fill before the transport reads).
  void deliver(std::vector<uint8_t> bytes, uint32_t source, uint16_t port = 6138, int64_t time_us = 1) {
    inbox.push_back(Inbound{std::move(bytes), source, port, time_us});
  }

  int opens = 0;
  int closes = 0;
  int busy_opens_left = 0;
  bool fail_socket = false;
  std::vector<uint32_t> bound_interfaces;
  std::vector<Inbound> inbox;
  size_t next = 0;
  std::vector<net::Ipv4InterfaceAddress> interfaces;
  uint32_t probed_address = 0;
  std::function<void()> on_route_query;  // called as the transport asks for the interfaces
  std::map<std::string, uint32_t> indexes;
  std::string host = "studio";
};

// A socket layer for a transport on its own threads: nothing ever to receive, and each receive
// waits a little, as the socket's time-out would. Sends go through a send hook (SendCapture).
class IdleSocketLayer final : public driver::IStageboxSocketLayer {
 public:
  int open_data_socket(uint16_t port, uint16_t* bound_port, std::string*) override {
    *bound_port = port;
    return 1000;
  }
  void close_socket(int) override {}
  bool bind_to_interface(int, uint32_t) override { return true; }
  size_t receive_batch(int, platform::net::ReceiveSlot*, size_t) override {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return 0;
  }
  std::vector<net::Ipv4InterfaceAddress> up_interfaces() override { return {}; }
  uint32_t local_address_toward(uint32_t, uint16_t) override { return 0; }
  uint32_t interface_index(const std::string&) override { return 0; }
  std::string host_name() override { return "studio"; }
};

// A datagram the transport sent.
struct Sent {
  std::vector<uint8_t> bytes;
  uint32_t address = 0;
  uint16_t port = 0;
  uint32_t ifindex = 0;
};

// Installs a hook that records every datagram (and reports it sent) while alive. One at a time.
class SendCapture {
 public:
  SendCapture() : previous_(driver::udpseam::test_send_to_hook()) {
    std::lock_guard<std::mutex> hold(current_lock());
    current() = this;
    driver::udpseam::test_send_to_hook() = &SendCapture::hook;
  }
  // Another transport's thread (a plug-in's, started before this capture) may be inside the hook:
  // the capture goes only once no call holds it.
  ~SendCapture() {
    std::lock_guard<std::mutex> hold(current_lock());
    driver::udpseam::test_send_to_hook() = previous_;
    current() = nullptr;
  }
  SendCapture(const SendCapture&) = delete;
  SendCapture& operator=(const SendCapture&) = delete;

  std::vector<Sent> take() {
    std::lock_guard<std::mutex> hold(mutex_);
    std::vector<Sent> out;
    out.swap(sent_);
    return out;
  }
  // Sends fail (and are still recorded) while set.
  void fail_sends(bool fail) { fail_.store(fail); }
  // The next audio datagram keeps its sending thread for hold before it is recorded, as a thread
  // that the system runs that much later would.
  void hold_next_audio(std::chrono::milliseconds hold) { hold_ms_.store(hold.count()); }
  // Records nothing (no allocation) while set; only counts.
  void count_only(bool on) { count_only_.store(on); }
  uint64_t count() const { return count_.load(); }

 private:
  static SendCapture*& current() {
    static SendCapture* c = nullptr;
    return c;
  }
  static std::mutex& current_lock() {
    static std::mutex m;
    return m;
  }
  static bool hook(int, const void* data, size_t length, const driver::udpseam::Destination* d, bool* handled,
                   uint32_t ifindex) {
    std::lock_guard<std::mutex> in_call(current_lock());
    SendCapture* self = current();
    *handled = true;
    if (self == nullptr) return true;
    if (self->hold_ms_.load() != 0) {
      driver::AudioDatagram audio;
      if (driver::parse_audio_datagram(static_cast<const uint8_t*>(data), length, &audio) ==
          driver::AudioParseStatus::Ok) {
        const int64_t ms = self->hold_ms_.exchange(0);
        if (ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(ms));
      }
    }
    self->count_.fetch_add(1);
    if (!self->count_only_.load()) {
      std::lock_guard<std::mutex> hold(self->mutex_);
      const auto* p = static_cast<const uint8_t*>(data);
      self->sent_.push_back(Sent{std::vector<uint8_t>(p, p + length), d->address, d->port, ifindex});
    }
    return !self->fail_.load();
  }

  driver::udpseam::SendToHook previous_;
  std::mutex mutex_;
  std::vector<Sent> sent_;
  std::atomic<bool> fail_{false};
  std::atomic<bool> count_only_{false};
  std::atomic<uint64_t> count_{0};
  std::atomic<int64_t> hold_ms_{0};
};

inline uint32_t ip(uint8_t a, uint8_t b, uint8_t c, uint8_t d) { return ipv4_from_octets(a, b, c, d); }

// The 16 bytes of a control record, written out by hand.
inline std::vector<uint8_t> control_bytes(uint16_t type, uint64_t value) {
  std::vector<uint8_t> b = {'K', 'E', 'R', 'C', uint8_t(type), uint8_t(type >> 8), 0, 0};
  for (int i = 0; i < 8; ++i) b.push_back(uint8_t(value >> (8 * i)));
  return b;
}

inline bool is_control(const Sent& s, uint16_t type) {
  return s.bytes.size() == 16 && std::memcmp(s.bytes.data(), "KERC", 4) == 0 &&
         (s.bytes[4] | (s.bytes[5] << 8)) == type;
}

// A box status of version 20 with the given content.
inline std::vector<uint8_t> status_bytes(const driver::StageboxStatusContent& content) {
  const auto a = driver::node_status_bytes(driver::build_stagebox_status(content));
  return std::vector<uint8_t>(a.begin(), a.end());
}

// One KEL2 datagram of channels x frames frame-major samples; sample (f, c) = base + f * 0.001 + c * 0.01
// (within the +-4.0 the input path keeps for the usual bases).
inline std::vector<uint8_t> audio_bytes(uint32_t sequence, uint16_t channels, uint16_t frames, uint32_t rate,
                                        float base = 0.0f, uint16_t first_channel = 0, uint16_t total = 0) {
  driver::AudioDatagramHeader h{};
  h.magic = driver::kAudioMagicKel2;
  h.sequence = sequence;
  h.sample_rate = rate;
  h.version = driver::kAudioDatagramVersion;
  h.flags = driver::FLAG_FRAME_MAJOR;
  h.channels = channels;
  h.frames = frames;
  h.first_channel = first_channel;
  h.total_channels = total != 0 ? total : channels;
  h.sender_mtu = 1500;
  std::vector<uint8_t> b(driver::audio_datagram_length(channels, frames));
  driver::write_audio_header(h, b.data());
  for (uint16_t f = 0; f < frames; ++f) {
    for (uint16_t c = 0; c < channels; ++c) {
      const float v = base + float(f) * 0.001f + float(c) * 0.01f;
      std::memcpy(b.data() + driver::kAudioHeaderSize + 4 * (size_t(f) * channels + c), &v, 4);
    }
  }
  return b;
}

// Swallows every datagram while alive (reporting it sent), so nothing reaches a socket.
class SendSink {
 public:
  SendSink() : previous_(driver::udpseam::test_send_to_hook()) { driver::udpseam::test_send_to_hook() = &swallow; }
  ~SendSink() { driver::udpseam::test_send_to_hook() = previous_; }
  SendSink(const SendSink&) = delete;
  SendSink& operator=(const SendSink&) = delete;

 private:
  static bool swallow(int, const void*, size_t, const driver::udpseam::Destination*, bool* handled, uint32_t) {
    *handled = true;
    return true;
  }
  driver::udpseam::SendToHook previous_;
};

// Collaborators for a transport driven by the test: fake sockets and clock, a fake beacon socket,
// no threads.
struct ManualRig {
  std::shared_ptr<SendSink> sink = std::make_shared<SendSink>();
  std::shared_ptr<FakeSocketLayer> sockets = std::make_shared<FakeSocketLayer>();
  std::shared_ptr<FakeTransportClock> clock = std::make_shared<FakeTransportClock>();
  std::shared_ptr<FakeBeaconSocket> beacon_socket = std::make_shared<FakeBeaconSocket>();

  driver::StageboxTransportCollaborators collaborators() const {
    driver::StageboxTransportCollaborators c;
    c.sockets = sockets;
    c.clock = clock;
    c.beacon.socket = beacon_socket;
    c.beacon.manual = true;
    c.beacon.interface_table = [](bool) { return std::make_shared<const net::InterfaceTable>(); };
    c.manual = true;
    return c;
  }
  std::unique_ptr<driver::UdpStageboxTransport> make(const std::string& address = "10.0.0.9",
                                                     uint16_t port = 6138, uint16_t local = 6134) const {
    return std::make_unique<driver::UdpStageboxTransport>(address, port, local, collaborators());
  }
};

// A rig whose host has 10.0.0.2/24 on interface 3, so the box at 10.0.0.9 (the default of make)
// routes from it.
inline ManualRig lan_rig() {
  ManualRig rig;
  rig.sockets->interfaces = {{ip(10, 0, 0, 2), ip(255, 255, 255, 0), 3}};
  return rig;
}

}  // namespace kel::test
