// links: kel_panel_app
// Sequential static-file requests against the panel's loopback server and against
// `python3 -m http.server` on the same files, in one run: one new connection per request, as the
// panel's page makes them. Reports requests_per_s, p99_ttfb_us (time from sending the request to
// the first reply byte) and, for the panel, x_python_http_server: its requests/s over python's
// (target >= 3). Sockets are opened, so it runs only inside tests/netns-run:
//   tests/netns-run build/bench/bench_panel_static_files
#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bench/bench_child_process.h"
#include "panel/app/mini_server_win.h"

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

// Fixed in advance because spawn_quiet gives back only a process id, whereas the panel's server
// can be asked for its port.
constexpr uint16_t kPythonPort = 8765;
// These names must match the files Rig writes. Requests go through them in turn, so both servers
// get the same mix.
const char* const kFiles[] = {"/index.html", "/app.js", "/style.css"};

bool in_test_namespace() {
  const char* v = std::getenv("KEL_NETNS");
  return v && std::string(v) == "1";
}

// Returns a connected descriptor that the caller closes, or -1 when the socket or the connection
// fails.
int connect_loopback(uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (fd >= 0 && ::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof(addr)) == 0) return fd;
  if (fd >= 0) ::close(fd);
  return -1;
}

// The page files both servers serve, and the two servers.
class Rig {
 public:
  Rig() {
    std::string tmpl = (fs::temp_directory_path() / "kel-bench-ui-XXXXXX").string();
    // mkdtemp replaces the X characters in tmpl itself, so after the call tmpl holds the name of
    // the new folder.
    dir_ = ::mkdtemp(tmpl.data()) ? tmpl : "";
    write("index.html", 2 * 1024);
    write("app.js", 24 * 1024);
    write("style.css", 6 * 1024);
    kel::driver::MiniServerConfig config;
    // Port 0 leaves the choice of a free port open; the number in use is read back through port().
    config.port = 0;
    config.ui_root = dir_;
    panel_ = std::make_unique<kel::driver::MiniServerWin>(config);
    panel_ok_ = panel_->start();
    start_python();
  }
  // Both servers are stopped before the folder they serve is removed. waitpid collects the python
  // process, so it has really ended by then and leaves no zombie.
  ~Rig() {
    panel_.reset();
    if (python_pid_ > 0) {
      ::kill(python_pid_, SIGTERM);
      ::waitpid(python_pid_, nullptr, 0);
    }
    // The overload with an error code keeps remove_all from throwing out of the destructor.
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  // 0 stands for a server that did not start; run_requests turns it into a skipped benchmark.
  uint16_t panel_port() const { return panel_ok_ ? panel_->port() : 0; }
  uint16_t python_port() const { return python_ok_ ? kPythonPort : 0; }

 private:
  void write(const char* name, size_t bytes) {
    std::ofstream out(dir_ + "/" + name, std::ios::binary);
    // The content repeats the alphabet, so byte 26 is 'a' again, and both servers send the same
    // bytes.
    for (size_t i = 0; i < bytes; ++i) out.put(char('a' + i % 26));
  }
  void start_python() {
    std::vector<std::string> args = {"/usr/bin/python3", "-m", "http.server", std::to_string(kPythonPort),
                                     "--bind", "127.0.0.1", "--directory", dir_};
    python_pid_ = kel::bench::spawn_quiet(args);
    // The process exists before it listens, so connecting is tried up to 200 times with 25 ms
    // between tries, about 5 seconds in all. The first connection that succeeds is closed unused
    // and marks the server as ready.
    for (int i = 0; python_pid_ > 0 && i < 200 && !python_ok_; ++i) {
      const int fd = connect_loopback(kPythonPort);
      if (fd >= 0) {
        ::close(fd);
        python_ok_ = true;
      } else {
        std::this_thread::sleep_for(std::chrono::milliseconds(25));
      }
    }
  }

  std::string dir_;
  std::unique_ptr<kel::driver::MiniServerWin> panel_;
  bool panel_ok_ = false;
  pid_t python_pid_ = -1;
  bool python_ok_ = false;
};

// Built once and kept until exit, because the library may call a benchmark function several times
// while it settles the number of iterations, and each call needs the same servers.
Rig& rig() {
  static Rig r;
  return r;
}

// Written at the end of each python run, so the last and longest one stands when the panel's run
// reads it. 0 means that no python run has finished.
double g_python_requests_per_s = 0;

// One GET on a new connection, read to the end; the time to the first reply byte in *ttfb_us.
bool fetch(uint16_t port, const std::string& request, double* ttfb_us, size_t* bytes) {
  const int fd = connect_loopback(port);
  if (fd < 0) return false;
  // Taken after the connection is made, so the time to first byte leaves out connecting, while
  // requests_per_s includes it.
  const Clock::time_point sent = Clock::now();
  if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) != ssize_t(request.size())) {
    ::close(fd);
    return false;
  }
  char buf[16384];
  size_t total = 0;
  for (;;) {
    const ssize_t n = ::recv(fd, buf, sizeof(buf), 0);
    // The request asks for Connection: close, so the server's close marks the end of the reply. An
    // error ends the loop in the same way.
    if (n <= 0) break;
    // Only the first piece finds total at 0, so later pieces of a long reply do not overwrite the
    // time.
    if (total == 0) *ttfb_us = std::chrono::duration<double, std::micro>(Clock::now() - sent).count();
    total += size_t(n);
  }
  ::close(fd);
  *bytes = total;
  // A connection that closes without a single byte is a failure, and in that case *ttfb_us was
  // never set.
  return total > 0;
}

void run_requests(benchmark::State& state, uint16_t port, bool is_panel) {
  if (!in_test_namespace()) {
    state.SkipWithError("opens sockets: run inside tests/netns-run");
    return;
  }
  if (port == 0) {
    state.SkipWithError("server did not start");
    return;
  }
  // The request texts are made before the clock starts, so building them is not part of the
  // measured rate.
  std::vector<std::string> requests;
  for (const char* path : kFiles)
    requests.push_back(std::string("GET ") + path + " HTTP/1.1\r\nHost: localhost:" + std::to_string(port) +
                       "\r\nConnection: close\r\n\r\n");
  std::vector<double> ttfb;
  // Room for 100000 samples up front, so that shorter runs never stop to grow the vector between
  // requests.
  ttfb.reserve(100000);
  size_t i = 0;
  size_t bytes = 0;
  const Clock::time_point start = Clock::now();
  for (auto _ : state) {
    double t = 0;
    size_t got = 0;
    if (!fetch(port, requests[i++ % requests.size()], &t, &got)) {
      state.SkipWithError("request failed");
      return;
    }
    ttfb.push_back(t);
    bytes += got;
  }
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  const double rps = seconds > 0 ? double(ttfb.size()) / seconds : 0;
  std::sort(ttfb.begin(), ttfb.end());
  // The index is cut down to a whole number: 250 samples give 247.5 and so entry 247, with two
  // slower ones above it. An empty list gives 0.
  const double p99 = ttfb.empty() ? 0 : ttfb[std::min(ttfb.size() - 1, size_t(double(ttfb.size()) * 0.99))];
  state.counters["requests_per_s"] = benchmark::Counter(rps);
  state.counters["p99_ttfb_us"] = benchmark::Counter(p99);
  // The count is of bytes received, so reply headers are included along with the file contents.
  state.SetBytesProcessed(int64_t(bytes));
  if (is_panel) {
    // The ratio is left out when no python rate is known, for example when a filter selects only
    // the panel's benchmark. With 6000 requests/s against python's 2000 it would be 3.
    if (g_python_requests_per_s > 0) state.counters["x_python_http_server"] = benchmark::Counter(rps / g_python_requests_per_s);
  } else {
    g_python_requests_per_s = rps;
  }
}

void BM_PythonHttpServerStaticFiles(benchmark::State& state) { run_requests(state, rig().python_port(), false); }
void BM_PanelServerStaticFiles(benchmark::State& state) { run_requests(state, rig().panel_port(), true); }

// python first, so that the panel's run can report the ratio.
BENCHMARK(BM_PythonHttpServerStaticFiles)->MinTime(2.0)->UseRealTime();
// Two seconds of wall-clock time, the same as for python, so both rates come from runs of similar
// length.
BENCHMARK(BM_PanelServerStaticFiles)->MinTime(2.0)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
