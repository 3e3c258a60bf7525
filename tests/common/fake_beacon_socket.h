#pragma once
// A beacon socket for tests: records what is sent and joined, and hands out datagrams that the
// test delivers. An empty inbox answers a receive as a time-out after a millisecond's pause, so a
// beacon thread on it does not spin; with use_waits() the beacon's waits are recorded and sleep.
#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "common/discovery/i_beacon_socket.h"

namespace kel::test {

struct SentDatagram {
  std::vector<uint8_t> bytes;
  uint32_t address = 0;
  uint16_t port = 0;
  std::string via_name;
  uint32_t via_address = 0;
};

class FakeBeaconSocket final : public IBeaconSocket {
 public:
  bool open(uint16_t port, std::string* error) override {
    std::lock_guard<std::mutex> lock(mutex_);
    if (fail_open_) {
      if (error != nullptr) *error = "bind: Address already in use";
      return false;
    }
    open_ = true;
    port_ = port;
    return true;
  }
  bool is_open() const override {
    std::lock_guard<std::mutex> lock(mutex_);
    return open_;
  }
  bool join_group(uint32_t, uint32_t interface_address) override {
    std::lock_guard<std::mutex> lock(mutex_);
    joins_.push_back(interface_address);
    for (uint32_t refused : refused_joins_) {
      if (refused == interface_address) return false;
    }
    return true;
  }
  bool set_receive_timeout(uint32_t timeout_us) override {
    std::lock_guard<std::mutex> lock(mutex_);
    timeout_us_ = timeout_us;
    return !refuse_timeout_;
  }
  bool send(const uint8_t* data, size_t length, uint32_t address, uint16_t port, const BeaconRoute& via) override {
    std::lock_guard<std::mutex> lock(mutex_);
    sent_.push_back({std::vector<uint8_t>(data, data + length), address, port, std::string(via.interface_name),
                     via.interface_address});
    return true;
  }
  platform::net::ReceiveStatus receive(uint8_t* buffer, size_t capacity,
                                       platform::net::ReceivedDatagramInfo& info) override {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (!inbox_.empty()) {
        const Inbound in = std::move(inbox_.front());
        inbox_.pop_front();
        info = {};
        info.length = std::min(capacity, in.bytes.size());
        std::memcpy(buffer, in.bytes.data(), info.length);
        info.source_address = in.source;
        info.source_port = 6163;
        info.ifindex = in.ifindex;
        return platform::net::ReceiveStatus::kDatagram;
      }
    }
    if (pause_when_empty_) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return platform::net::ReceiveStatus::kTimedOut;
  }
  // Without use_waits(): true at once, as a socket that leaves the waiting to receive(). With it:
  // records the time-out and sleeps until a datagram is delivered or wake() is called, whatever the
  // time-out (the test's clock decides what is due); true when a datagram is in the inbox.
  bool wait_for_datagram(int64_t timeout_ns) override {
    std::unique_lock<std::mutex> lock(mutex_);
    if (!use_waits_) return true;
    waits_.push_back(timeout_ns);
    changed_.wait(lock, [&] { return !inbox_.empty() || woken_; });
    woken_ = false;
    return !inbox_.empty();
  }
  void wake() override {
    std::lock_guard<std::mutex> lock(mutex_);
    ++wakes_;
    woken_ = true;
    changed_.notify_all();
  }
  void close() override {
    std::lock_guard<std::mutex> lock(mutex_);
    if (open_) ++closes_;
    open_ = false;
  }

  // Test side.
  void deliver(std::vector<uint8_t> bytes, uint32_t source, uint32_t ifindex = 0) {
    std::lock_guard<std::mutex> lock(mutex_);
    inbox_.push_back({std::move(bytes), source, ifindex});
    changed_.notify_all();
  }
  void use_waits() { use_waits_ = true; }
  // The time-outs of the waits so far, in order.
  std::vector<int64_t> waits() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return waits_;
  }
  int wakes() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return wakes_;
  }
  std::vector<SentDatagram> take_sent() {
    std::lock_guard<std::mutex> lock(mutex_);
    return std::exchange(sent_, {});
  }
  std::vector<uint32_t> joins() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return joins_;
  }
  size_t inbox_size() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return inbox_.size();
  }
  void fail_open() { fail_open_ = true; }
  void refuse_timeout() { refuse_timeout_ = true; }
  void refuse_join(uint32_t interface_address) { refused_joins_.push_back(interface_address); }
  void pause_when_empty() { pause_when_empty_ = true; }
  uint16_t port() const { return port_; }
  uint32_t timeout_us() const { return timeout_us_; }
  int closes() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return closes_;
  }

 private:
  struct Inbound {
    std::vector<uint8_t> bytes;
    uint32_t source;
    uint32_t ifindex;
  };
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  bool use_waits_ = false;
  bool woken_ = false;
  int wakes_ = 0;
  std::vector<int64_t> waits_;
  bool open_ = false;
  bool fail_open_ = false;
  bool refuse_timeout_ = false;
  bool pause_when_empty_ = false;
  uint16_t port_ = 0;
  uint32_t timeout_us_ = 0;
  int closes_ = 0;
  std::vector<uint32_t> refused_joins_;
  std::vector<uint32_t> joins_;
  std::vector<SentDatagram> sent_;
  std::deque<Inbound> inbox_;
};

}  // namespace kel::test
