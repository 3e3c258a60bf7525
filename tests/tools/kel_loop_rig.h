#pragma once
// Two hosts for the loop tests: kel-box-emu runs in the peer namespace (10.77.0.2) and kel-hal-host
// with the built plug-in runs here (10.77.0.1), configured for the box at 10.77.0.2. Each test
// case makes its own rig; the tools' reports come back as JSON and the inputs as a WAV file.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/peer_namespace.h"
#include "tests/support/temp_dir.h"

extern char** environ;

namespace kel::looptest {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr const char* kBoxAddress = "10.77.0.2";
constexpr const char* kHostEndpoint = "10.77.0.1:6134";

// Interleaved 32-bit float audio.
struct FloatWav {
  uint16_t channels = 0;
  uint32_t rate = 0;
  std::vector<float> samples;
  size_t frames() const { return channels ? samples.size() / channels : 0; }
  float at(size_t frame, size_t channel) const { return samples[frame * channels + channel]; }
};

inline void put16(std::string& s, uint16_t v) { s.append(reinterpret_cast<const char*>(&v), 2); }
inline void put32(std::string& s, uint32_t v) { s.append(reinterpret_cast<const char*>(&v), 4); }

// Writes a float WAV (format tag 3); false on failure.
inline bool write_float_wav(const std::string& path, const FloatWav& w) {
  const uint32_t data_bytes = uint32_t(w.samples.size() * 4);
  std::string s = "RIFF";
  put32(s, 36 + data_bytes);
  s += "WAVEfmt ";
  put32(s, 16);
  put16(s, 3);
  put16(s, w.channels);
  put32(s, w.rate);
  put32(s, w.rate * 4u * w.channels);
  put16(s, uint16_t(4 * w.channels));
  put16(s, 32);
  s += "data";
  put32(s, data_bytes);
  s.append(reinterpret_cast<const char*>(w.samples.data()), data_bytes);
  return kel::test::write_file(path, s);
}

// Reads the float WAV that kel-hal-host records (plain or extensible float header); false when
// the file is not one.
inline bool read_float_wav(const std::string& path, FloatWav* out) {
  const std::string s = kel::test::read_file(path);
  if (s.size() < 12 || s.compare(0, 4, "RIFF") != 0 || s.compare(8, 4, "WAVE") != 0) return false;
  size_t pos = 12;
  bool have_fmt = false;
  while (pos + 8 <= s.size()) {
    uint32_t size = 0;
    std::memcpy(&size, s.data() + pos + 4, 4);
    const size_t body = pos + 8;
    if (body + size > s.size()) size = uint32_t(s.size() - body);
    if (s.compare(pos, 4, "fmt ") == 0 && size >= 16) {
      uint16_t bits = 0;
      std::memcpy(&out->channels, s.data() + body + 2, 2);
      std::memcpy(&out->rate, s.data() + body + 4, 4);
      std::memcpy(&bits, s.data() + body + 14, 2);
      if (bits != 32 || out->channels == 0) return false;
      have_fmt = true;
    } else if (s.compare(pos, 4, "data") == 0 && have_fmt) {
      out->samples.resize(size / 4);
      std::memcpy(out->samples.data(), s.data() + body, out->samples.size() * 4);
      return true;
    }
    pos = body + size + (size & 1u);
  }
  return false;
}

// A child process by argument vector, its output in files; killed when still running at the end.
class Child {
 public:
  Child(const std::vector<std::string>& args, const std::vector<std::string>& extra_env, const std::string& out,
        const std::string& err) {
    std::vector<std::string> text = args;
    std::vector<char*> argv;
    for (std::string& a : text) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<std::string> env_text;
    for (char** e = environ; *e; ++e)
      if (std::strncmp(*e, "KEL_PLUGIN_PATH=", 16) != 0) env_text.push_back(*e);
    env_text.insert(env_text.end(), extra_env.begin(), extra_env.end());
    std::vector<char*> envp;
    for (std::string& e : env_text) envp.push_back(e.data());
    envp.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&actions, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (posix_spawnp(&pid_, argv[0], &actions, nullptr, argv.data(), envp.data()) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
  }
  ~Child() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  bool started() const { return pid_ > 0; }
  void terminate() const {
    if (pid_ > 0) ::kill(pid_, SIGTERM);
  }
  // Waits at most limit; the exit code, or -1 when it had to be killed.
  int wait(std::chrono::milliseconds limit) {
    const auto deadline = Clock::now() + limit;
    while (pid_ > 0) {
      int status = 0;
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      }
      if (Clock::now() >= deadline) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
        pid_ = -1;
        return -1;
      }
      std::this_thread::sleep_for(10ms);
    }
    return -1;
  }

 private:
  pid_t pid_ = -1;
};

inline nlohmann::json parse_json_text(const std::string& text, const std::string& what) {
  try {
    return nlohmann::json::parse(text);
  } catch (const std::exception& e) {
    ADD_FAILURE() << what << " is not JSON: " << e.what() << "\n" << text.substr(0, 2000);
    return nlohmann::json::object();
  }
}

// What one kel-hal-host run left behind.
struct HostRun {
  int exit_code = -1;
  nlohmann::json report;
  std::string err;
  // The last telemetry snapshot of the run (an empty object when there was none).
  nlohmann::json last_telemetry() const {
    const nlohmann::json& t = report.contains("telemetry") ? report["telemetry"] : nlohmann::json();
    if (!t.is_object() || t["samples"].empty()) return nlohmann::json::object();
    return t["samples"].back();
  }
};

class LoopRig {
 public:
  LoopRig() {
    const char* home = std::getenv("HOME");
    const std::string dir = std::string(home ? home : dir_.path().c_str()) + "/.config/KelvaneAudio";
    ::mkdir((std::string(home ? home : dir_.path().c_str()) + "/.config").c_str(), 0755);
    ::mkdir(dir.c_str(), 0755);
    config_written_ = kel::test::write_file(dir + "/driver_config.json",
                                            std::string("{ \"stagebox_ip\": \"") + kBoxAddress + "\" }\n");
  }
  // True when the peer namespace and the configuration are in place.
  bool ready() const { return peer_.holder() > 0 && config_written_; }
  std::string file(const std::string& name) const { return dir_.file(name); }

  // Runs a command in the peer namespace and waits for it; true on exit status 0.
  bool in_peer(const std::vector<std::string>& command) {
    std::vector<std::string> args = {"nsenter", "-t", std::to_string(peer_.holder()), "-n"};
    args.insert(args.end(), command.begin(), command.end());
    Child c(args, {}, file("peer.out"), file("peer.err"));
    return c.started() && c.wait(5s) == 0;
  }

  // Starts kel-box-emu in the peer namespace under the real-time policy (its capture then leaves on
  // time on a busy machine, as a box's hardware clock would have it); its JSON report goes to
  // <name>.json. Waits until the data socket is up (the first report file appears).
  void start_box(const std::string& name, std::vector<std::string> args) {
    std::vector<std::string> full = {"nsenter", "-t", std::to_string(peer_.holder()), "-n", KEL_BOX_EMU_PATH,
                                     "--json-out", file(name + ".json"), "--json-interval-ms", "100", "--quiet", "--realtime"};
    full.insert(full.end(), args.begin(), args.end());
    boxes_[name] = std::make_unique<Child>(full, std::vector<std::string>{}, file(name + ".out"), file(name + ".err"));
    for (auto deadline = Clock::now() + 3s; Clock::now() < deadline;) {
      struct stat st {};
      if (::stat(file(name + ".json").c_str(), &st) == 0) break;
      std::this_thread::sleep_for(10ms);
    }
  }
  // Ends the box and returns its final report.
  nlohmann::json stop_box(const std::string& name) {
    auto it = boxes_.find(name);
    if (it == boxes_.end()) return nlohmann::json::object();
    it->second->terminate();
    EXPECT_EQ(it->second->wait(5s), 0) << kel::test::read_file(file(name + ".err"));
    boxes_.erase(it);
    return parse_json_text(kel::test::read_file(file(name + ".json")), name + " report");
  }

  // Runs kel-hal-host on the built plug-in (JSON summary, telemetry) to its end.
  HostRun run_host(std::vector<std::string> args, std::chrono::seconds limit = 60s) {
    std::vector<std::string> full = {KEL_HAL_HOST_PATH, "--plugin", KEL_DRIVER_SO, "--json", "--telemetry"};
    full.insert(full.end(), args.begin(), args.end());
    HostRun r;
    {
      Child host(full, {"KEL_DRIVER_SHM_PATH=" + file("telemetry.shm"), "KEL_DRIVER_LOG_FILE=" + file("driver.log")},
                 file("host.out"), file("host.err"));
      EXPECT_TRUE(host.started());
      r.exit_code = host.wait(limit);
    }
    r.err = kel::test::read_file(file("host.err"));
    r.report = parse_json_text(kel::test::read_file(file("host.out")), "kel-hal-host summary");
    return r;
  }

 private:
  kel::test::PeerNamespace peer_;
  kel::test::TempDir dir_;
  bool config_written_ = false;
  std::map<std::string, std::unique_ptr<Child>> boxes_;
};

}  // namespace kel::looptest
