// links: kel_panel_app
// The panel's server under load, against its targets in the same run: /api/status answered while
// 64 slow connections trickle a byte a second and the configured box (127.0.0.1:5106) takes every
// connection and never answers (status_p99_ms against target_p99_ms = 100), and 1000 requests sent
// at once on 1000 connections (errors against target_errors = 0). Sockets are opened, so it runs
// only inside tests/netns-run:
//   tests/netns-run build/bench/bench_panel_server
#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bench/bench_sandbox_main.h"
#include "common/config/driver_config.h"
#include "common/fs/safe_file.h"
#include "panel/app/mini_server_win.h"
#include "observation/stagebox_service.h"

namespace {

using ServerBenchClock = std::chrono::steady_clock;
// The 64 slow sockets open at about the same moment, and one connect that fails leaves a -1 entry
// that later steps pass over.
constexpr int kSlowConnections = 64;
// With 400 samples the p99 index is 400 * 99 / 100 = 396, so three slower requests lie above the
// reported value.
constexpr int kStatusRequests = 400;
constexpr int kParallelRequests = 1000;

// Gives back a descriptor the caller must close, or -1. A non-blocking connect is usually still
// under way on return; its outcome shows only when the socket is polled and used.
int connect_loopback(uint16_t port, bool nonblocking) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | (nonblocking ? SOCK_NONBLOCK : 0), 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // EINPROGRESS is the normal answer of a non-blocking connect and not a failure. When socket()
  // itself failed, connect is skipped and the -1 in fd is returned below.
  if (fd >= 0 && ::connect(fd, reinterpret_cast<const sockaddr*>(&a), sizeof a) != 0 && errno != EINPROGRESS) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// The box: takes every connection on 127.0.0.1:5106 and never answers.
class HungBox {
 public:
  HungBox() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int one = 1;
    ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(kel::driver::kStageboxHttpPort);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // The outcome is kept in ok_ instead of thrown, and the thread starts only on success, so a
    // port already in use leaves an object that can still be destroyed.
    ok_ = ::bind(fd_, reinterpret_cast<const sockaddr*>(&a), sizeof a) == 0 && ::listen(fd_, 64) == 0;
    if (ok_)
      thread_ = std::thread([this] {
        // Accepted sockets are kept open so that the client sees a live connection with no answer;
        // closing them would end its wait early. The loop ends on the first failed accept4.
        for (int c; (c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC)) >= 0;) held_.push_back(c);
      });
  }
  // The order matters: shutdown wakes the thread blocked in accept4, join waits for its last push
  // to held_, and only then are the descriptors closed.
  ~HungBox() {
    ::shutdown(fd_, SHUT_RDWR);
    if (thread_.joinable()) thread_.join();
    ::close(fd_);
    for (int c : held_) ::close(c);
  }
  bool ok() const { return ok_; }

 private:
  int fd_ = -1;
  bool ok_ = false;
  std::vector<int> held_;
  std::thread thread_;
};

// Connections that send a request one byte a second.
class SlowConnections {
 public:
  explicit SlowConnections(uint16_t port) {
    for (int i = 0; i < kSlowConnections; ++i) fds_.push_back(connect_loopback(port, false));
    thread_ = std::thread([this] {
      const std::string head = "GET /api/status HTTP/1.1\r\nX-Slow: ";
      // Each round sends the same single byte on every connection. The head is 34 bytes long, so
      // round 34 starts again at its first letter, which now falls into the X-Slow value. No empty
      // line is ever sent, so the request head never ends.
      for (size_t at = 0; !stop_.load(); ++at) {
        // MSG_DONTWAIT keeps one full socket from delaying the others, and MSG_NOSIGNAL turns a
        // connection closed by the server into a plain error instead of SIGPIPE.
        for (int fd : fds_)
          if (fd >= 0) ::send(fd, &head[at % head.size()], 1, MSG_NOSIGNAL | MSG_DONTWAIT);
        // The one-second pause is cut into 100 sleeps of 10 ms, so the destructor does not have to
        // wait a whole second for the thread.
        for (int i = 0; i < 100 && !stop_.load(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
    });
  }
  ~SlowConnections() {
    // The thread must have ended before the sockets are closed, or it could send on a descriptor
    // number already reused elsewhere.
    stop_.store(true);
    thread_.join();
    for (int fd : fds_)
      if (fd >= 0) ::close(fd);
  }

 private:
  std::vector<int> fds_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// One whole exchange; the status code, or 0 on any failure.
int exchange(uint16_t port, const std::string& request) {
  const int fd = connect_loopback(port, false);
  if (fd < 0) return 0;
  // The limit holds for each recv, not for the whole exchange. When it runs out recv fails, and
  // whatever has arrived by then is judged.
  const timeval limit{10, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  std::string reply;
  // A partial send counts as a failure: nothing is read, the reply stays empty and the result is
  // 0.
  if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) == ssize_t(request.size())) {
    char buf[16384];
    for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;) reply.append(buf, size_t(n));
  }
  ::close(fd);
  // The prefix is 9 characters long, so for "HTTP/1.1 200 OK" the number is read from "200 OK" and
  // gives 200.
  return reply.rfind("HTTP/1.1 ", 0) == 0 ? std::atoi(reply.c_str() + 9) : 0;
}

// The panel's server over a page folder, with the box configured and hung, in the sandbox.
struct Rig {
  // Declared first, so the box listens before the server starts and, as members are destroyed in
  // reverse order, goes away after the server and the slow connections.
  HungBox box;
  std::unique_ptr<kel::driver::MiniServerWin> server;
  std::unique_ptr<SlowConnections> slow;
  std::string request;

  Rig() {
    const std::string ui = kel::bench::sandbox_dir() + "/panel-ui";
    kel::fs::make_directories(ui, 0755, nullptr);
    kel::fs::write_file_atomically(ui + "/index.html", "<html>panel</html>", nullptr);
    kel::driver::DriverConfig config;
    config.stagebox_ip = "127.0.0.1";
    kel::driver::save_driver_config(config, "");
    kel::driver::MiniServerConfig server_config;
    server_config.ui_root = ui;
    server = std::make_unique<kel::driver::MiniServerWin>(server_config);
    // An early return leaves slow null, which is how ok() tells that the set-up failed.
    if (!box.ok() || !server->start()) return;
    request = "GET /api/status HTTP/1.1\r\nHost: localhost:" + std::to_string(server->port()) + "\r\n\r\n";
    exchange(server->port(), request);  // the first document waits for the box's time-outs
    // Started last, so the slow connections do not run during the first, long exchange.
    slow = std::make_unique<SlowConnections>(server->port());
  }
  bool ok() const { return slow != nullptr; }
};

// Built at the first call, inside a running benchmark, and kept until the program exits. Both
// benchmarks share it, so the slow connections and the hung box are still there during the
// parallel requests.
Rig& rig() {
  static Rig r;
  return r;
}

void BM_PanelStatusWithSlowConnectionsAndHungBox(benchmark::State& state) {
  Rig& r = rig();
  if (!r.ok()) {
    state.SkipWithError("the panel's server or the hung box could not start");
    return;
  }
  std::vector<double> ms;
  int errors = 0;
  for (auto _ : state) {
    ms.clear();
    for (int i = 0; i < kStatusRequests; ++i) {
      const auto before = ServerBenchClock::now();
      // The time taken covers connecting, sending and reading to the end of the reply. A failed
      // exchange also leaves its time in the samples.
      errors += exchange(r.server->port(), r.request) == 200 ? 0 : 1;
      ms.push_back(std::chrono::duration<double, std::milli>(ServerBenchClock::now() - before).count());
    }
  }
  std::sort(ms.begin(), ms.end());
  state.counters["status_p50_ms"] = ms[ms.size() / 2];
  state.counters["status_p99_ms"] = ms[ms.size() * 99 / 100];
  state.counters["status_max_ms"] = ms.back();
  // The target is reported beside the measured value; missing it does not fail the run.
  state.counters["target_p99_ms"] = 100;
  state.counters["errors"] = errors;
}
BENCHMARK(BM_PanelStatusWithSlowConnectionsAndHungBox)->Iterations(1)->Unit(benchmark::kMillisecond);

// Sends the request on count connections opened at once and reads every reply; the errors.
int parallel_requests(uint16_t port, const std::string& request, int count) {
  // One connection's progress: it sends until sent reaches the request's size, then reads until
  // the server closes or an error comes, which sets done.
  struct Exchange {
    int fd = -1;
    size_t sent = 0;
    std::string reply;
    bool done = false;
  };
  std::vector<Exchange> all(static_cast<size_t>(count));
  // All connects are begun before the first poll, which is what puts the connections in flight
  // together.
  for (Exchange& e : all) e.fd = connect_loopback(port, true);
  const auto deadline = ServerBenchClock::now() + std::chrono::seconds(30);
  for (size_t left = all.size(); left > 0 && ServerBenchClock::now() < deadline;) {
    std::vector<pollfd> polled;
    // Filled in step with polled, so owners[i] is the exchange behind polled[i]. The pointers hold
    // because all never changes its size.
    std::vector<Exchange*> owners;
    for (Exchange& e : all) {
      if (e.done || e.fd < 0) continue;
      // POLLOUT also reports the end of a pending connect, successful or not; the send that
      // follows finds out which.
      polled.push_back({e.fd, short(e.sent < request.size() ? POLLOUT : POLLIN), 0});
      owners.push_back(&e);
    }
    // Failed connects are never counted off left, so this check ends the loop once only they
    // remain.
    if (polled.empty()) break;
    if (::poll(polled.data(), polled.size(), 1000) <= 0) continue;
    for (size_t i = 0; i < polled.size(); ++i) {
      Exchange& e = *owners[i];
      if (polled[i].revents == 0) continue;
      if (e.sent < request.size()) {
        const ssize_t n = ::send(e.fd, request.data() + e.sent, request.size() - e.sent, MSG_NOSIGNAL);
        if (n > 0) e.sent += size_t(n);
        if (n <= 0 && errno != EAGAIN) e.done = true, --left;
        // Reading waits for a later poll, because this round asked about writing only.
        continue;
      }
      char buf[16384];
      const ssize_t n = ::recv(e.fd, buf, sizeof buf, 0);
      if (n > 0) {
        e.reply.append(buf, size_t(n));
      } else if (n == 0 || errno != EAGAIN) {
        e.done = true;
        --left;
      }
    }
  }
  int errors = 0;
  // A failed connect, a failed send or silence up to the deadline leaves the reply empty, and so
  // counts as an error here.
  for (Exchange& e : all) {
    if (e.reply.rfind("HTTP/1.1 200 ", 0) != 0) ++errors;
    if (e.fd >= 0) ::close(e.fd);
  }
  return errors;
}

void BM_PanelThousandParallelRequests(benchmark::State& state) {
  Rig& r = rig();
  if (!r.ok()) {
    state.SkipWithError("the panel's server or the hung box could not start");
    return;
  }
  rlimit files{};
  ::getrlimit(RLIMIT_NOFILE, &files);
  // The 1000 sockets and the 64 slow ones make 1064, already above a soft limit of 1024. The limit
  // is raised only where the hard limit allows it.
  if (files.rlim_cur < 4096 && files.rlim_max >= 4096) {
    files.rlim_cur = 4096;
    ::setrlimit(RLIMIT_NOFILE, &files);
  }
  int errors = 0;
  for (auto _ : state) errors += parallel_requests(r.server->port(), r.request, kParallelRequests);
  state.counters["requests"] = kParallelRequests;
  state.counters["errors"] = errors;
  state.counters["target_errors"] = 0;
  state.counters["dropped_connections"] = double(r.server->connections_dropped());
}
BENCHMARK(BM_PanelThousandParallelRequests)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

// Rig writes its page folder under sandbox_dir(), so the benchmarks are started through the
// sandbox runner and not by BENCHMARK_MAIN.
int main(int argc, char** argv) { return kel::bench::run_in_sandbox("bench_panel_server", argc, argv); }
