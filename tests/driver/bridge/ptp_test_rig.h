/*
 * Runs the PTP engine with neither network nor real time. An engine's sends are recorded and
 * copied to the peer layers, where they wait per socket until a receive loop, or pump in
 * single-threaded tests, takes them out. PtpRig ties the parts together: its collaborators read
 * the clocks, interface table and picked name out of the rig at each call, so a test steers the
 * engine by changing rig members. The socket layer and the console each guard their records with a
 * mutex and hand out copies, since engine threads may write while a test reads.
 */
#pragma once
// Fakes for the PTP engine: a socket layer whose datagrams go through memory (optionally to other
// engines' layers, as a multicast segment would carry them), a console that keeps its lines, and
// a rig that builds an engine on them with clocks the test moves.
#include <functional>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "driver/bridge/i_ptp_console.h"
#include "driver/bridge/i_ptp_socket_layer.h"
#include "driver/bridge/ptp_message.h"
#include "driver/bridge/ptp_sync.h"
#include "platform/host_time.h"
#include "tests/support/fake_clock.h"

namespace kel::test {

// One datagram the engine handed to its socket layer.
struct SentPtpDatagram {
  int fd = -1;
  uint16_t port = 0;
  uint32_t group = 0;
  std::vector<uint8_t> bytes;
  uint8_t type() const { return bytes.empty() ? 0xFF : bytes[0] & 0x0F; }
  uint16_t sequence() const { return bytes.size() >= 32 ? uint16_t((bytes[30] << 8) | bytes[31]) : 0; }
};

// One mutex guards the records and queues. The three settings below are plain members that tests
// write without it, so they have to be set before engine threads run.
class FakePtpSocketLayer final : public IPtpSocketLayer {
 public:
  // Ports whose bind fails.
  std::set<uint16_t> failing_ports;
  // The send time send_timed reports (0: unknown).
  int64_t send_time_ns = 0;
  bool fail_open = false;

  int open_socket() override {
    std::lock_guard lock(mutex_);
    if (fail_open) return -1;
    // Numbers only go up, so a closed descriptor's number does not come back and a test can tell
    // the sockets apart for the layer's whole life.
    const int fd = next_fd_++;
    open_fds_.insert(fd);
    return fd;
  }
  bool bind_to_interface(int fd, const std::string& name) override {
    std::lock_guard lock(mutex_);
    interface_binds_.emplace_back(fd, name);
    return true;
  }
  bool bind_port(int fd, uint16_t port) override {
    std::lock_guard lock(mutex_);
    if (failing_ports.count(port) != 0) return false;
    ports_[fd] = port;
    return true;
  }
  bool set_multicast_interface(int fd, uint32_t address) override {
    std::lock_guard lock(mutex_);
    multicast_interfaces_.emplace_back(fd, address);
    return true;
  }
  // The join is only recorded; deliver goes by port and does not look at group membership.
  bool join_group(int fd, uint32_t group, uint32_t interface_address) override {
    std::lock_guard lock(mutex_);
    joins_.push_back({fd, group, interface_address});
    return true;
  }
  bool send(int fd, const uint8_t* data, size_t length, uint32_t group, uint16_t port) override {
    std::vector<FakePtpSocketLayer*> peers;
    {
      std::lock_guard lock(mutex_);
      // Recorded before the open check, so a send on a closed socket still shows up in sent()
      // although it returns false.
      sent_.push_back(SentPtpDatagram{fd, port, group, std::vector<uint8_t>(data, data + length)});
      if (open_fds_.count(fd) == 0) return false;
      peers = peers_;
    }
    // Must run after the lock is released: deliver takes the receiving layer's mutex, which under
    // loopback is this same non-recursive one, and two layers sending to each other would
    // otherwise take their locks in opposite order.
    for (auto* p : peers) p->deliver(port, data, length);
    return true;
  }
  bool enable_send_times(int fd) override {
    std::lock_guard lock(mutex_);
    timed_fds_.insert(fd);
    return true;
  }
  int64_t send_timed(int fd, const uint8_t* data, size_t length, uint32_t group, uint16_t port) override {
    if (!send(fd, data, length, group, port)) return 0;
    std::lock_guard lock(mutex_);
    return timed_fds_.count(fd) != 0 ? send_time_ns : 0;
  }
  int wait_readable(const int* fds, size_t count, int timeout_ms, bool* ready) override {
    std::unique_lock lock(mutex_);
    const auto any = [&] {
      bool found = false;
      // Goes through the whole list without stopping at the first hit, because the predicate also
      // fills ready for the caller. wait_for evaluates it on entry, on wake-up and once more at
      // the timeout, so the flags are current on return.
      for (size_t i = 0; i < count; ++i) {
        ready[i] = !inbox_[fds[i]].empty();
        found = found || ready[i];
      }
      return found;
    };
    arrived_.wait_for(lock, std::chrono::milliseconds(timeout_ms), any);
    int n = 0;
    for (size_t i = 0; i < count; ++i) n += ready[i] ? 1 : 0;
    return n;
  }
  long receive(int fd, uint8_t* buffer, size_t capacity, int64_t& kernel_receive_ns) override {
    std::lock_guard lock(mutex_);
    kernel_receive_ns = 0;
    auto& q = inbox_[fd];
    // -1 stands for an empty queue, so callers can drain until they see it. A datagram longer than
    // capacity is cut and its rest is lost, as with a real datagram socket.
    if (q.empty()) return -1;
    const std::vector<uint8_t> d = std::move(q.front());
    q.pop_front();
    const size_t n = std::min(capacity, d.size());
    std::copy(d.begin(), d.begin() + long(n), buffer);
    return long(n);
  }
  void close_socket(int fd) override {
    std::lock_guard lock(mutex_);
    // The ports_ entry stays, so ports() still reports the binding; deliver checks open_fds_ to
    // leave closed sockets out.
    open_fds_.erase(fd);
    closed_.push_back(fd);
  }

  // Layers that receive what this one sends (include this one for multicast loopback).
  void set_peers(std::vector<FakePtpSocketLayer*> peers) {
    std::lock_guard lock(mutex_);
    // The pointers are not owned: each peer must outlive the last send made here.
    peers_ = std::move(peers);
  }
  // Queues a datagram on every open socket bound to port.
  void deliver(uint16_t port, const uint8_t* data, size_t length) {
    {
      std::lock_guard lock(mutex_);
      for (const auto& [fd, p] : ports_) {
        if (p == port && open_fds_.count(fd) != 0) inbox_[fd].emplace_back(data, data + length);
      }
    }
    arrived_.notify_all();
  }

  std::vector<SentPtpDatagram> sent() const {
    std::lock_guard lock(mutex_);
    return sent_;
  }
  void clear_sent() {
    std::lock_guard lock(mutex_);
    sent_.clear();
  }
  std::vector<std::pair<int, std::string>> interface_binds() const {
    std::lock_guard lock(mutex_);
    return interface_binds_;
  }
  std::vector<std::pair<int, uint32_t>> multicast_interfaces() const {
    std::lock_guard lock(mutex_);
    return multicast_interfaces_;
  }
  struct Join {
    int fd;
    uint32_t group;
    uint32_t interface_address;
  };
  std::vector<Join> joins() const {
    std::lock_guard lock(mutex_);
    return joins_;
  }
  std::map<int, uint16_t> ports() const {
    std::lock_guard lock(mutex_);
    return ports_;
  }
  std::vector<int> closed() const {
    std::lock_guard lock(mutex_);
    return closed_;
  }

 private:
  mutable std::mutex mutex_;
  std::condition_variable arrived_;
  int next_fd_ = 100;
  std::set<int> open_fds_;
  std::set<int> timed_fds_;
  std::map<int, uint16_t> ports_;
  std::map<int, std::deque<std::vector<uint8_t>>> inbox_;
  std::vector<FakePtpSocketLayer*> peers_;
  std::vector<SentPtpDatagram> sent_;
  std::vector<std::pair<int, std::string>> interface_binds_;
  std::vector<std::pair<int, uint32_t>> multicast_interfaces_;
  std::vector<Join> joins_;
  std::vector<int> closed_;
};

// Keeps every console line with the stream it went to.
class CapturedPtpConsole final : public IPtpConsole {
 public:
  struct Line {
    bool error;
    std::string text;
  };
  void out(std::string_view line) override { add(false, line); }
  void err(std::string_view line) override { add(true, line); }

  std::vector<Line> lines() const {
    std::lock_guard lock(mutex_);
    return lines_;
  }
  std::vector<std::string> texts() const {
    std::vector<std::string> t;
    for (const auto& l : lines()) t.push_back(l.text);
    return t;
  }
  size_t count(const std::string& text) const {
    size_t n = 0;
    for (const auto& l : lines()) n += l.text == text ? 1 : 0;
    return n;
  }
  size_t count_prefix(const std::string& prefix) const {
    size_t n = 0;
    // rfind with start position 0 can match only at the beginning, which makes it a starts-with
    // test.
    for (const auto& l : lines()) n += l.text.rfind(prefix, 0) == 0 ? 1 : 0;
    return n;
  }
  void clear() {
    std::lock_guard lock(mutex_);
    lines_.clear();
  }

 private:
  void add(bool error, std::string_view text) {
    std::lock_guard lock(mutex_);
    lines_.push_back(Line{error, std::string(text)});
  }
  mutable std::mutex mutex_;
  std::vector<Line> lines_;
};

// Makes PTP engines on the given fake sockets and console (for a bridge's or a starter's make_engine).
inline std::function<std::unique_ptr<kel::PtpSync>(const kel::PtpConfig&)> fake_engine_factory(
    std::shared_ptr<FakePtpSocketLayer> sockets, std::shared_ptr<CapturedPtpConsole> console) {
  // The lambda holds shared pointers, so the fakes live at least as long as the factory, and the
  // engines it makes share one record of datagrams and lines. The clocks and the process id keep
  // their PtpCollaborators defaults.
  return [sockets, console](const kel::PtpConfig& config) {
    kel::PtpCollaborators pc;
    pc.sockets = sockets;
    pc.console = console;
    pc.pick_interface = [] { return std::string("kel0"); };
    pc.interface_table = [](bool) { return std::make_shared<const net::InterfaceTable>(); };
    return std::make_unique<kel::PtpSync>(config, pc);
  };
}

// An engine on fakes: the steady clock and the wall clock move only when the test says.
struct PtpRig {
  static constexpr uint64_t kStartSteadyNs = 1'000'000'000;
  static constexpr int64_t kStartWallNs = 1'700'000'000'000'000'000;

  explicit PtpRig(PtpConfig config = {}, uint32_t pid = 4242, uint64_t steady_start = kStartSteadyNs)
      : steady(steady_start),
        sockets(std::make_shared<FakePtpSocketLayer>()),
        console(std::make_shared<CapturedPtpConsole>()),
        engine(std::make_unique<PtpSync>(config, collaborators(pid))) {}

  PtpCollaborators collaborators(uint32_t pid) {
    PtpCollaborators c;
    c.sockets = sockets;
    c.console = console;
    // Captures this, so the choice of clock is made at each call and the rig must stay where it
    // is; its atomic members already rule out copying and moving.
    c.steady_ns = [this] { return real_steady.load() ? platform::monotonic_ns() : steady.now_ns(); };
    c.wall_ns = [this] { return wall.load(); };
    c.pick_interface = [this] { return picked_interface; };
    c.interface_table = [this](bool) { return std::make_shared<const net::InterfaceTable>(table); };
    c.process_id = pid;
    return c;
  }

  // Rounding makes the steps add up without error: 5.999 s and 0.001 s become 5,999,000,000 and
  // 1,000,000 ns, exactly six seconds together. The wall clock does not move.
  void advance_s(double s) { steady.advance_ns(uint64_t(std::llround(s * 1e9))); }

  // Hands every datagram queued on the engine's sockets to the engine, as its receive loop would:
  // event-socket datagrams with the wall-clock time, general-socket ones with 0.
  void pump() {
    uint8_t buffer[PtpSync::kReceiveBufferSize];
    for (const int fd : {engine->event_socket(), engine->general_socket()}) {
      if (fd < 0) continue;
      long n;
      int64_t kernel_ns = 0;
      while ((n = sockets->receive(fd, buffer, sizeof buffer, kernel_ns)) >= 0) {
        // Drops what is shorter than the 34-byte PTP header.
        if (n > 33) engine->handle_message(buffer, size_t(n), fd == engine->event_socket() ? wall.load() : 0);
      }
    }
  }

  FakeClock steady;
  std::atomic<bool> real_steady{false};  // the monotonic clock instead of steady, for threaded runs
  std::atomic<int64_t> wall{kStartWallNs};
  std::string picked_interface = "kel0";
  net::InterfaceTable table;
  std::shared_ptr<FakePtpSocketLayer> sockets;
  std::shared_ptr<CapturedPtpConsole> console;
  // Has to stay the last member: construction follows declaration order, and the collaborators use
  // the clocks and fakes declared above. Destruction runs in reverse, so the engine goes before
  // what it uses.
  std::unique_ptr<PtpSync> engine;
};

}  // namespace kel::test
