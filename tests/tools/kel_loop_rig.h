#pragma once
// Two hosts for the loop tests: kel-box-emu runs in the peer namespace (10.77.0.2) and kel-hal-host
// with the built plug-in runs here (10.77.0.1), configured for the box at 10.77.0.2. Each test
// case makes its own rig; the tools' reports come back as JSON and the inputs as a WAV file.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <sys/stat.h>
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

#include "tests/support/child_process.h"
#include "tests/support/peer_namespace.h"
#include "tests/support/temp_dir.h"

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

using kel::test::ChildProcess;

// How the rigs start a tool: the environment of this process without the plug-in path the test
// runner sets, plus extra_env.
inline kel::test::ChildSetup tool_setup(std::vector<std::string> extra_env = {}) {
  kel::test::ChildSetup s;
  s.extra_env = std::move(extra_env);
  s.dropped_env = {"KEL_PLUGIN_PATH"};
  return s;
}

inline nlohmann::json parse_json_text(const std::string& text, const std::string& what) {
  return kel::test::parse_json_or_fail(text, what, text.substr(0, 2000));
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
    ChildProcess c(kel::test::in_namespace(peer_.holder(), command), file("peer.out"), file("peer.err"), tool_setup());
    return c.started() && c.wait(5s) == 0;
  }

  // Starts kel-box-emu in the peer namespace under the real-time policy (its capture then leaves on
  // time on a busy machine, as a box's hardware clock would have it); its JSON report goes to
  // <name>.json. Waits until the data socket is up (the first report file appears).
  void start_box(const std::string& name, std::vector<std::string> args) {
    std::vector<std::string> full = {KEL_BOX_EMU_PATH, "--json-out", file(name + ".json"), "--json-interval-ms", "100",
                                     "--quiet", "--realtime"};
    full.insert(full.end(), args.begin(), args.end());
    boxes_[name] = std::make_unique<ChildProcess>(kel::test::in_namespace(peer_.holder(), full), file(name + ".out"),
                                                  file(name + ".err"), tool_setup());
    kel::test::wait_for_file(file(name + ".json"), 3s);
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
      ChildProcess host(full, file("host.out"), file("host.err"),
                        tool_setup({"KEL_DRIVER_SHM_PATH=" + file("telemetry.shm"), "KEL_DRIVER_LOG_FILE=" + file("driver.log")}));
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
  std::map<std::string, std::unique_ptr<ChildProcess>> boxes_;
};

}  // namespace kel::looptest
