// links: kel_panel_app
// The panel state document with 8 discovered boxes, 4 of them silent (they take the connection and
// never answer), against one silent box's probe in the same run. The boxes are in-process HTTP
// responders on 127.0.0.2 to 127.0.0.9, port 5106. Reports state_ms, silent_probe_ms and x_silent,
// the document's time over the one probe's (target <= 1.5: the boxes are probed side by side).
// Sockets are opened, so it runs only inside tests/netns-run:
//   tests/netns-run build/bench/bench_panel_state
#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "panel/app/panel_state_document.h"

namespace {

using StateBenchClock = std::chrono::steady_clock;
constexpr int kBoxes = 8;

constexpr const char* kTelemetry =
    "{\"ok\":true,\"build_stamp\":\"0.9.0-beta.14+2026.11.26-f2470c0a1\",\"latency_mode\":\"low\","
    "\"audio_device\":\"hw:X,0\",\"audio_card_name\":\"Card\",\"sample_rate\":48000,\"supported_rate_mask\":10,"
    "\"alsa_channels_in\":18,\"alsa_channels_out\":14,\"alsa_open\":true,\"return_owner_ip\":\"\"}";
constexpr const char* kCard = "{\"ok\":true,\"verdict\":{\"summary\":\"works\",\"profile\":\"known\"}}";

std::string box_ip(int i) { return "127.0.0." + std::to_string(2 + i); }

// Eight boxes on one thread: the first four answer at once, the others hold every connection.
class BoxResponders {
 public:
  BoxResponders() {
    for (int i = 0; i < kBoxes; ++i) {
      // Non-blocking, so that accept4 returns at once if a client has left between poll and
      // accept, instead of stopping the one thread that serves all the boxes.
      const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
      const int one = 1;
      ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_port = htons(5106);
      ::inet_pton(AF_INET, box_ip(i).c_str(), &a.sin_addr);
      // One box that cannot listen makes ok() false, but the loop goes on with the others, and the
      // benchmark then refuses to run.
      if (fd < 0 || ::bind(fd, reinterpret_cast<const sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 16) != 0) {
        ok_ = false;
        if (fd >= 0) ::close(fd);
        continue;
      }
      // The flag is stored with the descriptor because a skipped box shifts the later positions in
      // listeners_, so a position there need not be the box's number.
      listeners_.push_back({fd, i < kBoxes / 2});
    }
    // Started after the last listener is added: the thread reads listeners_ without a lock, and
    // nothing changes the list from here on.
    thread_ = std::thread([this] { loop(); });
  }
  // The thread looks at stop_ between polls of at most 20 ms. It must be joined before the
  // listeners are closed, since it still polls and accepts on them.
  ~BoxResponders() {
    stop_.store(true);
    thread_.join();
    for (const Listener& l : listeners_) ::close(l.fd);
    for (const int fd : held_) ::close(fd);
  }
  bool ok() const { return ok_; }

 private:
  struct Listener {
    int fd;
    bool answers;
  };

  // Serves one connection from request to close on the loop's own thread, so other clients wait
  // meanwhile. Each wait for data is limited to 200 ms; after that the reply is sent even if the
  // request is incomplete.
  void answer(int fd) {
    std::string request;
    char buffer[2048];
    pollfd p{fd, POLLIN, 0};
    // A request head can arrive in several pieces, so they are collected until the empty line that
    // ends it.
    while (request.find("\r\n\r\n") == std::string::npos && ::poll(&p, 1, 200) > 0) {
      const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
      if (n <= 0) break;
      request.append(buffer, size_t(n));
    }
    // Only the card path is told apart; every other request gets the telemetry document.
    const std::string body = request.find("/api/v1/card") != std::string::npos ? kCard : kTelemetry;
    const std::string reply = "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) +
                              "\r\nConnection: close\r\n\r\n" + body;
    ::send(fd, reply.data(), reply.size(), MSG_NOSIGNAL);
    ::close(fd);
  }

  void loop() {
    while (!stop_.load()) {
      std::vector<pollfd> fds;
      // Listeners go in first, so that fds[i] belongs to listeners_[i] in the accept loop below.
      for (const Listener& l : listeners_) fds.push_back({l.fd, POLLIN, 0});
      for (const int fd : held_) fds.push_back({fd, POLLIN, 0});
      if (::poll(fds.data(), fds.size(), 20) <= 0) continue;
      for (size_t i = 0; i < listeners_.size(); ++i) {
        if (!(fds[i].revents & POLLIN)) continue;
        const int c = ::accept4(listeners_[i].fd, nullptr, nullptr, SOCK_CLOEXEC);
        if (c < 0) continue;
        if (listeners_[i].answers)
          answer(c);
        else
          held_.push_back(c);
      }
      std::vector<int> kept;
      for (size_t i = listeners_.size(); i < fds.size(); ++i) {
        char b[512];
        if ((fds[i].revents & (POLLIN | POLLHUP)) && ::recv(fds[i].fd, b, sizeof b, MSG_DONTWAIT) == 0)
          ::close(fds[i].fd);  // the client gave up
        else
          kept.push_back(fds[i].fd);
      }
      held_ = kept;
    }
  }

  std::vector<Listener> listeners_;
  std::vector<int> held_;  // connections of the silent boxes, touched only by the thread
  bool ok_ = true;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// The peer record discovery would report for box i, with the address the responder of the same
// number listens on.
kel::BeaconPeer bench_box(int i) {
  kel::BeaconPeer p;
  p.name = "sb-" + std::to_string(i);
  p.kind = 4;
  p.ip = box_ip(i);
  return p;
}

double ms_since(StateBenchClock::time_point start) {
  return std::chrono::duration<double, std::milli>(StateBenchClock::now() - start).count();
}

void BM_PanelStateEightBoxesFourSilent(benchmark::State& state) {
  const char* netns = std::getenv("KEL_NETNS");
  if (!netns || std::string(netns) != "1") {
    state.SkipWithError("opens sockets: run inside tests/netns-run");
    return;
  }
  // The listeners are bound before the first measurement and live until the benchmark function
  // returns.
  BoxResponders boxes;
  if (!boxes.ok()) {
    state.SkipWithError("the box responders could not bind");
    return;
  }
  // Discovery is replaced by a fixed list that is ready at once, so the measured time does not
  // include waiting for boxes to be found.
  kel::driver::PanelStateSources sources;
  sources.start_discovery = [] { return true; };
  sources.boxes = [] {
    std::vector<kel::BeaconPeer> list;
    for (int i = 0; i < kBoxes; ++i) list.push_back(bench_box(i));
    return list;
  };
  double state_ms = 0, probe_ms = 0;
  int rounds = 0;
  for (auto _ : state) {
    auto start = StateBenchClock::now();
    const std::string doc = kel::driver::panel_state_json(sources);
    state_ms += ms_since(start);
    start = StateBenchClock::now();
    // Box 7 is one of the silent ones, so this is the time a single probe takes to give up,
    // measured right after the document in the same round.
    const kel::driver::BoxTelemetry silent = kel::driver::probe_box_telemetry(bench_box(kBoxes - 1));
    probe_ms += ms_since(start);
    ++rounds;
    // Checks the staging: the silent box must not count as online, and the document must show at
    // least one box that is. Otherwise the two times would not compare what the counters claim.
    if (silent.online || doc.find("\"online\":true") == std::string::npos) {
      state.SkipWithError("the boxes did not answer as staged");
      return;
    }
  }
  state.counters["state_ms"] = state_ms / rounds;
  state.counters["silent_probe_ms"] = probe_ms / rounds;
  // A ratio of the sums equals the ratio of the means, as the rounds cancel out. With a probe of
  // 200 ms, a document of 300 ms gives 1.5; four silent probes one after another would take 800 ms
  // and give at least 4.
  state.counters["x_silent"] = state_ms / probe_ms;
}

}  // namespace

// Most of the time is spent waiting on sockets, which CPU time would not show, so wall-clock time
// is used.
BENCHMARK(BM_PanelStateEightBoxesFourSilent)->Iterations(5)->UseRealTime()->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
