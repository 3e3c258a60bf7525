// links: kel_panel_sources
// The /api/status document with the driver answering on its IPC port and one live box (kel-box-emu
// on 127.0.0.1 with its HTTP service), against the same two exchanges made directly (one GET of
// the box's telemetry and one IPC round trip), interleaved in one run. Reports status_us,
// direct_us and x_direct, the document's time over the direct exchanges' (target <= 1.5). The
// driver's port is served in-process with a reply of the bridge's shape. Sockets are opened, so it
// runs only inside tests/netns-run:
//   tests/netns-run build/bench/bench_status_document
#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "bench/bench_child_process.h"
#include "observation/driver_ipc_client.h"
#include "observation/driver_status_document.h"
#include "observation/stagebox_service.h"
#include "platform/process_info.h"

// Each round builds the status document first and runs the direct exchanges straight after, so
// both sums meet the same peers under the same load. The peers are a thread answering on the IPC
// port and a child process answering HTTP; both belong to the benchmark function and their
// destructors end them on each return. Before the loop, the direct exchanges are polled until they
// succeed. The counters come from the function's own sums, since the library's timer covers both
// halves of a round.
extern char** environ;

namespace {

using StatusBenchClock = std::chrono::steady_clock;

constexpr const char* kBridgeReply =
    "{\"tx_packets\":123456,\"rx_packets\":123400,\"underruns\":0,\"overruns\":0,\"send_errors\":0,\"tx_peak\":0.5,"
    "\"push_peak\":0.5,\"channels\":80,\"frames_per_packet\":64,\"server_ip\":\"127.0.0.1\",\"server_port\":6130,"
    "\"ptp_synced\":true,\"domain_rate_ppb\":12.5,\"domain_rate_usable\":true,\"rate_raw_ppb\":12.0,"
    "\"rate_spread\":0.1,\"rate_jitter_ns\":800,\"rate_points\":40,\"ptp_drift_ms\":0.01,\"jitter_buffer_size\":4,"
    "\"timeline_steps\":0,\"cluster\":{\"server_active\":true,\"active_master_id\":\"m1\",\"worker_count\":1}}\n";

bool status_bench_in_namespace() {
  const char* v = std::getenv("KEL_NETNS");
  return v && std::string(v) == "1";
}

// The driver's IPC port on 127.0.0.1:5105: one read, one reply, close.
class IpcResponder {
 public:
  IpcResponder() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // Replies are closed from this side, which can leave connections in TIME_WAIT on the port;
    // without this option the next bind to it could fail.
    const int one = 1;
    ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(kel::driver::kDriverIpcPort);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ok_ = fd_ >= 0 && ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && ::listen(fd_, 16) == 0;
    // Started last and only on a listening socket, so serve() never sees an unset descriptor.
    if (ok_) thread_ = std::thread([this] { serve(); });
  }
  // The order matters: the thread must be joined before the descriptor it polls is closed. The 50
  // ms poll timeout lets an idle thread notice stop_.
  ~IpcResponder() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    if (fd_ >= 0) ::close(fd_);
  }
  bool ok() const { return ok_; }

 private:
  void serve() {
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      const int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) continue;
      char buf[1024];
      // One successful recv counts as the whole request, whatever it holds. MSG_NOSIGNAL keeps a
      // client that has already gone from killing the process with SIGPIPE.
      if (::recv(c, buf, sizeof buf, 0) > 0) ::send(c, kBridgeReply, std::strlen(kBridgeReply), MSG_NOSIGNAL);
      ::close(c);
    }
  }
  int fd_ = -1;
  bool ok_ = false;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// kel-box-emu on 127.0.0.1 with its HTTP service on 5106.
class LocalBox {
 public:
  LocalBox() {
    const std::string exe = kel::platform::executable_dir() + "/../tools/kel-box-emu";
    std::vector<std::string> args = {exe, "--bind", "127.0.0.1", "--beacon-port", "0", "--latency-mode", "low", "--quiet"};
    pid_ = kel::bench::spawn_quiet(args);
  }
  // The guard is essential, as kill with pid -1 would signal every process it may reach. Waiting
  // reaps the child, so it has exited before this returns.
  ~LocalBox() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  // Tells only that a child was spawned; whether it answers yet is found out by polling.
  bool started() const { return pid_ > 0; }

 private:
  pid_t pid_ = -1;
};

void BM_StatusDocumentAgainstDirectExchanges(benchmark::State& state) {
  if (!status_bench_in_namespace()) {
    state.SkipWithError("opens sockets: run inside tests/netns-run");
    return;
  }
  IpcResponder ipc;
  LocalBox box;
  if (!ipc.ok() || !box.started()) {
    state.SkipWithError("peers did not start");
    return;
  }
  kel::driver::DriverStatusSources sources = kel::driver::default_driver_status_sources();
  // Replaces the default configuration so that the document asks the local box.
  sources.load_config = [] {
    kel::driver::DriverConfig config;
    config.stagebox_ip = "127.0.0.1";
    return config;
  };
  // Both exchanges run one after the other even if the first fails; the results are judged
  // afterwards.
  auto direct = [] {
    const auto telemetry = kel::driver::status_box_get("127.0.0.1", kel::driver::kStageboxTelemetryPath, 150, 150, 8192);
    const std::string ipc_reply = kel::driver::fetch_driver_ipc_telemetry();
    return telemetry && telemetry->find("200 OK") != std::string::npos && !ipc_reply.empty();
  };
  const auto ready_until = StatusBenchClock::now() + std::chrono::seconds(10);
  while (!direct()) {
    if (StatusBenchClock::now() > ready_until) {
      state.SkipWithError("the box's HTTP service did not answer");
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  double status_total_us = 0, direct_total_us = 0;
  int64_t rounds = 0;
  for (auto _ : state) {
    const auto t0 = StatusBenchClock::now();
    const std::string doc = kel::driver::build_driver_status_json(sources);
    const auto t1 = StatusBenchClock::now();
    const bool ok = direct();
    const auto t2 = StatusBenchClock::now();
    // Checked after t2, so searching the document counts in neither time. A document without an
    // online box would not be comparable work.
    if (!ok || doc.find("\"stagebox\":{\"online\":true") == std::string::npos) {
      state.SkipWithError("a peer stopped answering");
      return;
    }
    benchmark::DoNotOptimize(doc);
    status_total_us += std::chrono::duration<double, std::micro>(t1 - t0).count();
    direct_total_us += std::chrono::duration<double, std::micro>(t2 - t1).count();
    ++rounds;
  }
  if (rounds == 0) return;
  state.counters["status_us"] = status_total_us / double(rounds);
  state.counters["direct_us"] = direct_total_us / double(rounds);
  // The rounds cancel out: sums of 3000 and 2000 us give 1.5.
  state.counters["x_direct"] = status_total_us / direct_total_us;
}

}  // namespace

// Much of a round is spent waiting on sockets, so the minimum time is measured by wall clock, not
// CPU time.
BENCHMARK(BM_StatusDocumentAgainstDirectExchanges)->MinTime(2.0)->UseRealTime();

BENCHMARK_MAIN();
