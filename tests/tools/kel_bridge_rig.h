#pragma once
// Two hosts for the network bridge's acceptance runs: kel-mixer-emu runs in the peer namespace
// (10.77.0.2, more addresses on request) and kel-hal-host runs the plug-in's main device here
// (10.77.0.1), whose configuration names the mixer server at 10.77.0.2. Each test case makes its
// own rig; the tools' reports come back as JSON, the driver log as text.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <nlohmann/json.hpp>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/child_process.h"
#include "tests/support/peer_namespace.h"
#include "tests/support/temp_dir.h"
#include "tests/tools/kel_loop_rig.h"

namespace kel::bridgetest {

using kel::looptest::tool_setup;
using kel::test::ChildProcess;
using kel::looptest::HostRun;
using kel::looptest::parse_json_text;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr const char* kServerAddress = "10.77.0.2";
constexpr const char* kBridgeEndpoint = "10.77.0.1:6131";

// The numbers of one "[KelvaneBridge] clock:" line of the driver log, by key ("jb_in", "miss", ...).
using ClockLine = std::map<std::string, long long>;

// Every clock line of a driver log, in order. Keys are the words before '=' (the first number
// after it is kept; "depth=2/5" gives depth 2 and depth_trim 5).
inline std::vector<ClockLine> clock_lines(const std::string& log) {
  std::vector<ClockLine> out;
  std::istringstream in(log);
  std::string line;
  while (std::getline(in, line)) {
    const size_t at = line.find("[KelvaneBridge] clock:");
    if (at == std::string::npos) continue;
    ClockLine c;
    std::istringstream words(line.substr(at));
    std::string w;
    while (words >> w) {
      const size_t eq = w.find('=');
      if (eq == std::string::npos || eq == 0) continue;
      const std::string key = w.substr(0, eq);
      const std::string value = w.substr(eq + 1);
      char* end = nullptr;
      const long long v = std::strtoll(value.c_str(), &end, 10);
      if (end == value.c_str()) continue;
      c[key] = v;
      if (*end == '/') c[key + "_trim"] = std::strtoll(end + 1, nullptr, 10);
    }
    out.push_back(std::move(c));
  }
  return out;
}

// One request to the plug-in's IPC port on 127.0.0.1:5105; the reply as JSON (an empty object
// when there is none).
inline nlohmann::json ipc_telemetry() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return nlohmann::json::object();
  timeval tv{2, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(5105);
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::string reply;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) == 0) {
    const char request[] = "{\"cmd\":\"telemetry\"}\n";
    if (::send(fd, request, sizeof request - 1, 0) == ssize_t(sizeof request - 1)) {
      char buffer[4096];
      for (;;) {
        const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
        if (n <= 0) break;
        reply.append(buffer, size_t(n));
      }
    }
  }
  ::close(fd);
  if (reply.empty()) return nlohmann::json::object();
  return parse_json_text(reply, "IPC telemetry reply");
}

class BridgeRig {
 public:
  // Writes the user's configuration (server 10.77.0.2, the given channel count) into the sandbox
  // HOME that tests/netns-run made; outside it nothing is written and ready() is false.
  explicit BridgeRig(int channel_count = 64) {
    const char* home = std::getenv("HOME");
    if (!std::getenv("KEL_NETNS") || !home || !*home) return;
    const std::string dir = std::string(home) + "/.config/KelvaneAudio";
    ::mkdir((std::string(home) + "/.config").c_str(), 0700);
    ::mkdir(dir.c_str(), 0700);
    config_written_ = kel::test::write_file(dir + "/driver_config.json",
                                            std::string("{ \"server_ip\": \"") + kServerAddress +
                                                "\", \"channel_count\": " + std::to_string(channel_count) + " }\n");
  }
  // True when the peer namespace and the configuration are in place.
  bool ready() const { return peer_.holder() > 0 && config_written_; }
  std::string file(const std::string& name) const { return dir_.file(name); }

  // Runs a command in the peer namespace and waits for it; true on exit status 0.
  bool in_peer(const std::vector<std::string>& command) {
    ChildProcess c(kel::test::in_namespace(peer_.holder(), command), file("peer.out"), file("peer.err"), tool_setup());
    return c.started() && c.wait(5s) == 0;
  }

  // Starts kel-mixer-emu in the peer namespace (bound to address, port 6130); its JSON report
  // goes to <name>.json every 100 ms. Waits until the first report is written.
  void start_mixer(const std::string& name, const std::string& address, std::vector<std::string> args) {
    std::vector<std::string> full = {KEL_MIXER_EMU_PATH, "--bind", address, "--report", file(name + ".json"),
                                     "--report-interval-ms", "100", "--quiet", "--realtime"};
    full.insert(full.end(), args.begin(), args.end());
    mixers_[name] = std::make_unique<ChildProcess>(kel::test::in_namespace(peer_.holder(), full), file(name + ".out"),
                                                   file(name + ".err"), tool_setup());
    kel::test::wait_for_file(file(name + ".json"), 3s);
  }
  // The mixer's report as last written (an empty object before the first).
  nlohmann::json mixer_report(const std::string& name) const {
    const std::string text = kel::test::read_file(file(name + ".json"));
    if (text.empty()) return nlohmann::json::object();
    try {
      return nlohmann::json::parse(text);
    } catch (const std::exception&) {
      return nlohmann::json::object();  // caught between write and rename: read again later
    }
  }
  // Waits for the mixer to end (it ends by itself with --duration, else it is told to) and
  // returns its final report.
  nlohmann::json finish_mixer(const std::string& name, std::chrono::milliseconds limit = 10s) {
    auto it = mixers_.find(name);
    if (it == mixers_.end()) return nlohmann::json::object();
    EXPECT_EQ(it->second->wait(limit), 0) << kel::test::read_file(file(name + ".err"));
    mixers_.erase(it);
    return parse_json_text(kel::test::read_file(file(name + ".json")), name + " report");
  }
  void stop_mixer(const std::string& name) {
    auto it = mixers_.find(name);
    if (it != mixers_.end()) it->second->terminate();
  }

  // Starts kel-hal-host on the built plug-in's main device (JSON summary on standard output).
  void start_host(std::vector<std::string> args) {
    std::vector<std::string> full = {KEL_HAL_HOST_PATH, "--plugin", KEL_DRIVER_SO, "--json", "--quiet", "--main-device"};
    full.insert(full.end(), args.begin(), args.end());
    host_ = std::make_unique<ChildProcess>(
        full, file("host.out"), file("host.err"),
        tool_setup({"KEL_DRIVER_SHM_PATH=" + file("telemetry.shm"), "KEL_DRIVER_LOG_FILE=" + file("driver.log")}));
    EXPECT_TRUE(host_->started());
  }
  // Waits for kel-hal-host to end and returns what it left.
  HostRun finish_host(std::chrono::milliseconds limit = 60s) {
    HostRun r;
    if (!host_) return r;
    r.exit_code = host_->wait(limit);
    host_.reset();
    r.err = kel::test::read_file(file("host.err"));
    r.report = parse_json_text(kel::test::read_file(file("host.out")), "kel-hal-host summary");
    return r;
  }
  std::string driver_log() const { return kel::test::read_file(file("driver.log")); }

 private:
  kel::test::PeerNamespace peer_;
  kel::test::TempDir dir_;
  bool config_written_ = false;
  std::map<std::string, std::unique_ptr<ChildProcess>> mixers_;
  std::unique_ptr<ChildProcess> host_;
};

}  // namespace kel::bridgetest
