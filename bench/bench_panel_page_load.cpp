// links: kel_panel_app
// The panel's page in headless Chromium against one status read, in one run: the panel's server
// (the real status document, the page files of the build tree) runs in this process; a helper
// (tools/panel_browser.py) navigates to the page again and again, taking turns with a bare page
// (below) so both meet the same machine load, and reads from the page's own timing entries when
// the driver section was filled. BM_StatusRead is one GET of /api/status on a
// new connection, as curl makes it; BM_PageLoadToDriverFilled reports x_status_read, the median
// navigation over the median status read (target <= 3), and where the navigation's time went:
// html_ms (page received), files_done_ms (every script and style sheet received), status_asked_ms
// and status_done_ms (the page's first /api/status), server_wait_ms (time the server took to begin
// its replies, summed). BM_BarePageLoad is the floor any page pays here: a page of one HTML file and
// one module that fetches /api/status and marks itself filled; the page's x_bare_page is its median
// over that floor's. Opens sockets and starts Chromium: run it only inside tests/netns-run:
//   tests/netns-run build/bench/bench_panel_page_load
#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "bench/bench_child_process.h"
#include "panel/app/mini_server_win.h"

namespace {

using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

constexpr int kRounds = 21;  // the first, with every cache cold, is left out of the figures

bool in_test_namespace() {
  const char* v = std::getenv("KEL_NETNS");
  return v && std::string(v) == "1";
}

double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

const char kBarePage[] =
    "<!DOCTYPE html><html><head><meta charset=\"utf-8\"><title>bare</title>"
    "<script type=\"module\" src=\"bare.js\"></script></head><body></body></html>";
const char kBareScript[] =
    "const r = await fetch('/api/status', {cache: 'no-store'}); await r.json();\n"
    "document.body.dataset.driverFilledMs = String(Math.round(performance.now()));\n"
    "document.body.dataset.driverFilled = '1';\n";

// The panel's server over a copy of the build tree's page with the bare page beside it, and the
// browser's records of its loads of either.
class Rig {
 public:
  Rig() {
    if (!in_test_namespace()) return;
    std::error_code ec;
    const fs::path ui = fs::read_symlink("/proc/self/exe", ec).parent_path().parent_path() / "panel" / "ui";
    std::string tmpl = (fs::temp_directory_path() / "kel-bench-page-XXXXXX").string();
    if (!fs::is_regular_file(ui / "index.html", ec) || !::mkdtemp(tmpl.data())) return;
    dir_ = tmpl;
    fs::copy(ui, dir_, fs::copy_options::recursive, ec);
    std::ofstream(dir_ + "/bare.html") << kBarePage;
    std::ofstream(dir_ + "/bare.js") << kBareScript;
    kel::driver::MiniServerConfig config;
    config.port = 0;
    config.ui_root = dir_;
    server_ = std::make_unique<kel::driver::MiniServerWin>(config);
    if (!ec && server_->start()) port_ = server_->port();
  }
  ~Rig() {
    server_.reset();
    std::error_code ec;
    if (!dir_.empty()) fs::remove_all(dir_, ec);
  }
  uint16_t port() const { return port_; }

  // The loads of the page at path (the browser makes those of both pages once, taking turns);
  // empty when the helper failed. The first round, with every cache cold, is left out.
  const std::vector<nlohmann::json>& loads(const std::string& path) {
    if (!loaded_) {
      loaded_ = true;
      const std::string out = (fs::temp_directory_path() / ("kel-page-loads-" + std::to_string(::getpid()))).string();
      const std::string base = "http://localhost:" + std::to_string(port_);
      const pid_t pid = kel::bench::spawn_quiet({"/usr/bin/python3", std::string(KEL_SOURCE_DIR) + "/tools/panel_browser.py",
                                                 "loads", std::to_string(kRounds), out, base + "/bare.html", base + "/"});
      int status = 0;
      if (pid > 0 && ::waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0) {
        std::ifstream in(out);
        size_t n = 0;
        for (std::string line; std::getline(in, line); ++n) {
          const nlohmann::json j = nlohmann::json::parse(line, nullptr, false);
          if (n >= 2 && j.is_object()) loads_[j.value("url", "").substr(base.size())].push_back(j);
        }
      }
      std::error_code ec;
      fs::remove(out, ec);
    }
    return loads_[path];
  }

 private:
  std::string dir_;
  std::unique_ptr<kel::driver::MiniServerWin> server_;
  uint16_t port_ = 0;
  bool loaded_ = false;
  std::map<std::string, std::vector<nlohmann::json>> loads_;
};

Rig& rig() {
  static Rig r;
  return r;
}

double g_status_read_ms = 0;

// One GET of /api/status on a new connection, read to the end; its wall time in ms, < 0 on failure.
double status_read_ms(uint16_t port) {
  const std::string request = "GET /api/status HTTP/1.1\r\nHost: localhost:" + std::to_string(port) +
                              "\r\nConnection: close\r\n\r\n";
  const Clock::time_point began = Clock::now();
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  size_t total = 0;
  if (fd >= 0 && ::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof(addr)) == 0 &&
      ::send(fd, request.data(), request.size(), MSG_NOSIGNAL) == ssize_t(request.size())) {
    char buf[16384];
    for (ssize_t n; (n = ::recv(fd, buf, sizeof(buf), 0)) > 0;) total += size_t(n);
  }
  if (fd >= 0) ::close(fd);
  return total > 0 ? std::chrono::duration<double, std::milli>(Clock::now() - began).count() : -1;
}

void BM_StatusRead(benchmark::State& state) {
  if (!in_test_namespace() || rig().port() == 0) {
    state.SkipWithError(in_test_namespace() ? "server did not start (page files missing?)" : "run inside tests/netns-run");
    return;
  }
  std::vector<double> ms;
  for (auto _ : state) {
    const double t = status_read_ms(rig().port());
    if (t < 0) {
      state.SkipWithError("status read failed");
      return;
    }
    ms.push_back(t);
    state.SetIterationTime(t / 1000);
  }
  g_status_read_ms = median(ms);
  state.counters["median_ms"] = g_status_read_ms;
}

double g_bare_page_ms = 0;

// Navigations to path in the browser as the benchmark's iterations; the median fill time, or < 0
// when they could not be made.
double run_loads(benchmark::State& state, const std::string& path) {
  if (!in_test_namespace() || rig().port() == 0) {
    state.SkipWithError(in_test_namespace() ? "server did not start (page files missing?)" : "run inside tests/netns-run");
    return -1;
  }
  const std::vector<nlohmann::json>& loads = rig().loads(path);
  if (loads.empty()) {
    state.SkipWithError("the browser helper failed (chromium, chromium-driver, python3-selenium)");
    return -1;
  }
  size_t i = 0;
  for (auto _ : state) state.SetIterationTime(loads[i++ % loads.size()].value("filled", 0.0) / 1000);
  auto med = [&](const char* key) {
    std::vector<double> v;
    for (const nlohmann::json& j : loads) v.push_back(j.value(key, 0.0));
    return median(v);
  };
  const double filled = med("filled");
  state.counters["median_ms"] = filled;
  state.counters["html_ms"] = med("html");
  state.counters["files_done_ms"] = med("files_done");
  state.counters["status_asked_ms"] = med("status_asked");
  state.counters["status_done_ms"] = med("status_done");
  state.counters["server_wait_ms"] = med("server_wait");
  state.counters["files"] = med("files");
  if (g_status_read_ms > 0) state.counters["x_status_read"] = filled / g_status_read_ms;
  return filled;
}

void BM_BarePageLoad(benchmark::State& state) { g_bare_page_ms = run_loads(state, "/bare.html"); }

void BM_PageLoadToDriverFilled(benchmark::State& state) {
  const double filled = run_loads(state, "/");
  if (filled > 0 && g_bare_page_ms > 0) state.counters["x_bare_page"] = filled / g_bare_page_ms;
}

// The status read and the bare page first, so that the page's run can report the ratios.
BENCHMARK(BM_StatusRead)->UseManualTime()->Iterations(200)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BarePageLoad)->UseManualTime()->Iterations(kRounds - 1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PageLoadToDriverFilled)->UseManualTime()->Iterations(kRounds - 1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
